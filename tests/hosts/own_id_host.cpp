// SPDX-License-Identifier: MIT
// A host that exports names of the library's own, ahead of the library in the program's
// global scope: a GetNextId unrelated to the library's; built with
// VEXATLS_HOST_OWN_ON_TLS_EXIT, an OnTlsExit of its own instead; built with
// VEXATLS_HOST_OWN_ALL_SIX, all six names, each handing the call on to the library's (as a
// host that wraps the library's calls does), so that the program's scope resolves none of
// them to the library. Built linked with the library, and without it for running with
// LD_PRELOAD or for loading the library with dlopen.
//
// Usage:
//   own_id_host PLUGIN
//       dlopens PLUGIN and drops it again.
//   own_id_host worker-then-unload LIBRARY
//       dlopens LIBRARY; a worker stores an object and waits while main drops the only
//       handle; then the worker ends, and its clean-up must run. Prints what it saw.
#include <dlfcn.h>
#include <stdint.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#if defined(VEXATLS_HOST_OWN_ALL_SIX)
#include "vexatls.h"

namespace {

// The library's definitions, found once before anything is loaded (dlsym would wait for
// the loader's lock, which a plugin's constructor holds).
struct LibraryCalls {
  decltype(&AddThreadObject) add;
  decltype(&FindThreadObject) find;
  decltype(&DeleteThreadObject) remove;
  decltype(&FreeThreadObjects) free_all;
  decltype(&GetNextId) next_id;
  decltype(&OnTlsExit) on_exit;
};
LibraryCalls Library;

template <class Function>
void FindNext(Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool FindLibraryCalls() {
  FindNext(Library.add, "AddThreadObject");
  FindNext(Library.find, "FindThreadObject");
  FindNext(Library.remove, "DeleteThreadObject");
  FindNext(Library.free_all, "FreeThreadObjects");
  FindNext(Library.next_id, "GetNextId");
  FindNext(Library.on_exit, "OnTlsExit");
  return Library.add && Library.find && Library.remove && Library.free_all && Library.next_id &&
         Library.on_exit;
}

}  // namespace

extern "C" {
int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  return Library.add(id, object, cleanup);
}
void* FindThreadObject(uint32_t id) { return Library.find(id); }
int32_t DeleteThreadObject(uint32_t id) { return Library.remove(id); }
void FreeThreadObjects(void) { Library.free_all(); }
uint32_t GetNextId(void) { return Library.next_id(); }
void OnTlsExit(void* value) { Library.on_exit(value); }
}
#elif defined(VEXATLS_HOST_OWN_ON_TLS_EXIT)
extern "C" __attribute__((visibility("default"), used)) void OnTlsExit(void*) {}
#else
extern "C" __attribute__((visibility("default"), used)) int GetNextId() { return -1; }
#endif

namespace {

void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

int LoadPlugin(const char* path) {
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    PrintLine(std::string("FAIL dlopen plugin: ") + dlerror());
    return 1;
  }
  dlclose(plugin);
  PrintLine("plugin loaded");
  return 0;
}

int StoreOnAWorkerThenUnload(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    PrintLine(std::string("FAIL dlopen: ") + dlerror());
    return 1;
  }
  using Add = int32_t (*)(uint32_t, void*, void (*)(void*));
  const auto add = reinterpret_cast<Add>(dlsym(library, "AddThreadObject"));
  if (add == nullptr) {
    PrintLine("FAIL dlsym AddThreadObject");
    return 1;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;  // 1: the worker has stored; 2: main has unloaded
  std::thread worker([&] {
    static int object;
    add(1, &object, [](void*) { PrintLine("cleanup on the worker"); });
    std::unique_lock<std::mutex> lock(mutex);
    step = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return step == 2; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
  }
  dlclose(library);
  PrintLine("dlclose returned");
  {
    std::lock_guard<std::mutex> lock(mutex);
    step = 2;
    changed.notify_all();
  }
  worker.join();
  PrintLine("worker joined");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(VEXATLS_HOST_OWN_ALL_SIX)
  if (!FindLibraryCalls()) {
    PrintLine("FAIL the library's six names not found");
    return 1;
  }
#endif
  if (argc == 2) return LoadPlugin(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "worker-then-unload") == 0) return StoreOnAWorkerThenUnload(argv[2]);
  PrintLine("FAIL usage: own_id_host PLUGIN | own_id_host worker-then-unload LIBRARY");
  return 1;
}
