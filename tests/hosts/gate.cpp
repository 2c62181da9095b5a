// SPDX-License-Identifier: MIT
// The gate of gate.h: one flag for each side under one lock.
#include "gate.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex Lock;
std::condition_variable Changed;
bool Arrived = false;
bool Open = false;

}  // namespace

void WaitAtGate() {
  std::unique_lock<std::mutex> lock(Lock);
  Arrived = true;
  Changed.notify_all();
  Changed.wait(lock, [] { return Open; });
}

void WaitForArrivalAtGate() {
  std::unique_lock<std::mutex> lock(Lock);
  Changed.wait(lock, [] { return Arrived; });
}

void OpenGate() {
  std::lock_guard<std::mutex> lock(Lock);
  Open = true;
  Changed.notify_all();
}
