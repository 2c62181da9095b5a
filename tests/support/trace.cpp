// SPDX-License-Identifier: MIT
// Clean-up trace shared by the tests.
#include "support/trace.h"

#include <mutex>

namespace vexatls_test {

namespace {
std::mutex TraceMutex;
std::vector<CleanupEvent> Trace;
}  // namespace

std::ostream& operator<<(std::ostream& out, const CleanupEvent& event) {
  return out << "{id " << event.id << ", object " << event.object << ", thread " << event.thread
             << "}";
}

void RecordCleanup(void* object) {
  auto* test_object = static_cast<TestObject*>(object);
  {
    std::lock_guard<std::mutex> lock(TraceMutex);
    Trace.push_back({test_object->id, object, std::this_thread::get_id()});
  }
  // Runs after the lock is released, because the callback may cause further clean-ups that come
  // back into RecordCleanup. Their events then follow this one in the trace.
  if (test_object->on_cleanup) test_object->on_cleanup(*test_object);
}

std::vector<CleanupEvent> TakeCleanups() {
  std::lock_guard<std::mutex> lock(TraceMutex);
  std::vector<CleanupEvent> taken;
  // The swap empties Trace under the lock, so each event is handed out once and the next call
  // returns only later ones.
  taken.swap(Trace);
  return taken;
}

std::vector<CleanupEvent> ExpectedCleanups(const std::vector<TestObject*>& objects,
                                           std::thread::id thread) {
  std::vector<CleanupEvent> expected;
  for (TestObject* object : objects) expected.push_back({object->id, object, thread});
  return expected;
}

}  // namespace vexatls_test
