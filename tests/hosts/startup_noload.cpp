// SPDX-License-Identifier: MIT
// A library that a host links at start-up, whose constructor asks the loader for the
// registry by name with RTLD_NOLOAD before the registry's own constructor has run: the
// loader then runs that constructor from inside this dlopen, so that a copy linked at
// start-up begins under dlopen's frames.
#include <dlfcn.h>

__attribute__((constructor)) static void LookUpRegistryWhileStarting() {
  if (void* registry = dlopen("libvexatls.so", RTLD_LAZY | RTLD_NOLOAD)) dlclose(registry);
}
