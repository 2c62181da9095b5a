// SPDX-License-Identifier: MIT
// Stores an object on a worker thread and checks that it is found and cleaned up there.
#include <vexatls.hpp>

#include <cstdio>
#include <thread>

int main() {
  static std::thread::id cleaned_on;
  vexatls::ThreadObject<int> value;
  std::thread::id worker;
  bool found = false;
  std::thread([&] {
    worker = std::this_thread::get_id();
    found = value.Reset(new int(42)) && *value.Get() == 42;
    AddThreadObject(GetNextId(), &cleaned_on, [](void*) { cleaned_on = std::this_thread::get_id(); });
  }).join();
  const bool ok = found && cleaned_on == worker;
  std::printf("find_package host: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
