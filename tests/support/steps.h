// SPDX-License-Identifier: MIT
// Numbered steps that test threads wait for one another at: a thread reaches a step, and
// others wait until that step (or a later one) has been reached. Steps only go forward.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vexatls_test {

struct Steps {
  std::mutex mutex;
  std::condition_variable changed;
  int reached = 0;  // under mutex
};

// Marks `step` reached and wakes every thread waiting in WaitForStep.
inline void ReachStep(Steps& steps, int step) {
  {
    std::lock_guard<std::mutex> lock(steps.mutex);
    if (step > steps.reached) steps.reached = step;
  }
  steps.changed.notify_all();
}

// Returns once `step` or a later one has been reached.
inline void WaitForStep(Steps& steps, int step) {
  std::unique_lock<std::mutex> lock(steps.mutex);
  steps.changed.wait(lock, [&] { return steps.reached >= step; });
}

}  // namespace vexatls_test
