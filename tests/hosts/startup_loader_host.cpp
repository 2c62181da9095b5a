// SPDX-License-Identifier: MIT
// A host linked with startup_loader, which dlopens the registry from its constructor
// before main. A worker stores an object and waits; main drops its handle; the worker's
// object must still be cleaned up at its end, as for any dlopened copy that a thread
// other than the loading one used. Prints what it saw, line by line.
#include <dlfcn.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "gate.h"

extern "C" void* StartupLoadedRegistry;

namespace {

void PrintLine(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

}  // namespace

int main() {
  if (StartupLoadedRegistry == nullptr) {
    PrintLine("FAIL the constructor's dlopen failed");
    return 1;
  }
  using Add = int32_t (*)(uint32_t, void*, void (*)(void*));
  const auto add = reinterpret_cast<Add>(dlsym(StartupLoadedRegistry, "AddThreadObject"));
  if (add == nullptr) {
    PrintLine("FAIL dlsym AddThreadObject");
    return 1;
  }
  std::thread worker([add] {
    static int object;
    add(1, &object, [](void*) { PrintLine("cleanup on the worker"); });
    PrintLine("worker stored");
    WaitAtGate();
  });
  WaitForArrivalAtGate();
  dlclose(StartupLoadedRegistry);
  PrintLine("dlclose returned");
  OpenGate();
  worker.join();
  PrintLine("worker joined");
  return 0;
}
