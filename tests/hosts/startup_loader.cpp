// SPDX-License-Identifier: MIT
// A library that a host links at start-up, whose constructor dlopens the registry: that
// copy comes in through dlopen, although the process is still starting.
#include <dlfcn.h>

extern "C" {
__attribute__((visibility("default"))) void* StartupLoadedRegistry = nullptr;
}

__attribute__((constructor)) static void LoadRegistryWhileStarting() {
  StartupLoadedRegistry = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
}
