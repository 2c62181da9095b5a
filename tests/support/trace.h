// SPDX-License-Identifier: MIT
// Records clean-up calls as (id, object, thread), so that tests compare whole traces.
#pragma once

#include <stdint.h>

#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace vexatls_test {

struct CleanupEvent {
  uint32_t id;
  void* object;
  std::thread::id thread;
  bool operator==(const CleanupEvent& other) const {
    return id == other.id && object == other.object && thread == other.thread;
  }
};
std::ostream& operator<<(std::ostream& out, const CleanupEvent& event);

// A host object: the id it is stored under, and what its clean-up does besides being
// recorded (call back into the registry, throw, ...).
struct TestObject {
  TestObject(uint32_t object_id = 0, std::function<void(TestObject&)> cleanup = {})
      : id(object_id), on_cleanup(std::move(cleanup)) {}
  uint32_t id;
  std::function<void(TestObject&)> on_cleanup;
};

// The clean-up to store with TestObjects: records the call, then runs on_cleanup.
void RecordCleanup(void* object);

// Returns the calls recorded so far, oldest first, and forgets them.
std::vector<CleanupEvent> TakeCleanups();

// The trace expected when `objects` are cleaned up in this order on `thread`.
std::vector<CleanupEvent> ExpectedCleanups(const std::vector<TestObject*>& objects,
                                           std::thread::id thread = std::this_thread::get_id());

}  // namespace vexatls_test
