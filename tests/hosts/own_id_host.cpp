// SPDX-License-Identifier: MIT
// A host that exports a GetNextId of its own, unrelated to the library's, ahead of the
// library in the program's global scope, and dlopens the plugin named on its command
// line. Built linked with the library, and without it for running with LD_PRELOAD.
//
// Usage: own_id_host PLUGIN
#include <dlfcn.h>

#include <cstdio>

extern "C" __attribute__((visibility("default"), used)) int GetNextId() { return -1; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("FAIL usage: own_id_host PLUGIN\n");
    return 1;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::printf("FAIL dlopen plugin: %s\n", dlerror());
    return 1;
  }
  dlclose(plugin);
  std::printf("plugin loaded\n");
  return 0;
}
