// SPDX-License-Identifier: MIT
// A host for the loader-lock cases of hostile_host_test: runs one scenario and prints what
// it saw on standard output, line by line. Built twice: linked with the library, which is
// then loaded at start-up and can never be unloaded, and (with VEXATLS_LIBRARY defined)
// loading it with dlopen(RTLD_NOW | RTLD_LOCAL) first thing in main.
//
// Usage:
//   loader_host plugin-thread PLUGIN
//       dlopens PLUGIN, whose constructor runs and joins a thread that uses the library.
//   loader_host first-call-while-loading GATE_PLUGIN find|add WAIT_MS [after-other-thread]
//       thread A dlopens GATE_PLUGIN, whose constructor holds the loader's lock until
//       released; meanwhile thread B makes its first call, find or add. Reports whether B
//       returned within WAIT_MS, then releases A. With after-other-thread, a thread has
//       made and dropped a table of its own before all this.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "gate.h"
#include "vexatls.h"

namespace {

// The functions this host calls, bound at start-up or looked up after dlopen.
struct Api {
  decltype(&AddThreadObject) add;
  decltype(&FindThreadObject) find;
  decltype(&FreeThreadObjects) free_all;
};

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& what) {
  PrintLine("FAIL " + what);
  std::exit(1);
}

Api BindApi() {
#ifdef VEXATLS_LIBRARY
  void* handle = dlopen(VEXATLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(std::string("dlopen: ") + dlerror());
  Api api{};
  auto resolve = [handle](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(handle, name));
    if (pointer == nullptr) Fail(std::string("dlsym ") + name);
  };
  resolve(api.add, "AddThreadObject");
  resolve(api.find, "FindThreadObject");
  resolve(api.free_all, "FreeThreadObjects");
  return api;
#else
  return Api{&AddThreadObject, &FindThreadObject, &FreeThreadObjects};
#endif
}

void* LoadPlugin(const char* path) {
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) Fail(std::string("dlopen plugin: ") + dlerror());
  return plugin;
}

int LoadThreadPlugin(const char* plugin) {
  dlclose(LoadPlugin(plugin));
  PrintLine("plugin loaded");
  return 0;
}

int CallFirstWhileLoading(const Api& api, const char* gate_plugin, const std::string& first_call,
                          std::chrono::milliseconds wait, bool after_other_thread) {
  if (after_other_thread) {
    // Another thread than the loading one holds a table: from then on the library stays
    // loaded, whatever the host does.
    std::thread([&api] {
      static int kept;
      api.add(1, &kept, nullptr);
      api.free_all();
    }).join();
  }
  std::thread holder([gate_plugin] { dlclose(LoadPlugin(gate_plugin)); });
  WaitForArrivalAtGate();  // from here until OpenGate, the holder is inside dlopen

  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::string seen;
  std::thread caller([&] {
    int object = 0;
    std::string line = "new thread: ";
    if (first_call == "find") line += api.find(5) == nullptr ? "find null, " : "find not null, ";
    line += "add " + std::to_string(api.add(5, &object, nullptr));
    line += std::string(", finds its object ") + (api.find(5) == &object ? "yes" : "no");
    api.free_all();
    std::lock_guard<std::mutex> lock(mutex);
    seen = line;
    done = true;
    done_changed.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> lock(mutex);
    returned = done_changed.wait_for(lock, wait, [&] { return done; });
  }
  PrintLine(std::string("new thread's calls while the loader is busy: ") +
            (returned ? "returned" : "still waiting"));
  OpenGate();
  holder.join();
  caller.join();
  PrintLine(seen);
  PrintLine("plugin loaded");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Api api = BindApi();
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "plugin-thread" && argc == 3) return LoadThreadPlugin(argv[2]);
  if (scenario == "first-call-while-loading" && (argc == 5 || argc == 6)) {
    const std::string first_call = argv[3];
    if (first_call != "find" && first_call != "add") Fail("first call must be find or add");
    const bool after_other_thread = argc == 6 && std::strcmp(argv[5], "after-other-thread") == 0;
    if (argc == 6 && !after_other_thread) Fail(std::string("unknown option ") + argv[5]);
    return CallFirstWhileLoading(api, argv[2], first_call, std::chrono::milliseconds(std::atoi(argv[4])),
                                 after_other_thread);
  }
  Fail("usage: loader_host plugin-thread PLUGIN | first-call-while-loading GATE_PLUGIN find|add WAIT_MS "
       "[after-other-thread]");
}
