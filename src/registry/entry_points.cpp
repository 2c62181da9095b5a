// SPDX-License-Identifier: MIT
// The six exported functions.
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <stdint.h>

#include <atomic>

#include "registry/entry_points.h"
#include "registry/thread_object_map.h"
#include "tls/tls.h"
#include "vexatls.h"

namespace vexatls {

std::atomic<bool> ShutdownFlag{false};

namespace {

// A whole cache line to itself: threads drawing ids must not keep taking away the line
// that every lookup reads the key and the shutdown flag from.
struct alignas(64) PaddedCounter {
  std::atomic<uint32_t> value{0};
};
PaddedCounter IdCounter;

bool IsShutDown() { return ShutdownFlag.load(std::memory_order_acquire); }

}  // namespace

}  // namespace vexatls

using namespace vexatls;

// After shutdown the key reads as 0, so the table functions find no table and only then
// look at the flag: the normal path reads the key and the slot and nothing else.

int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  ThreadObjectMap* table = GetThreadObjectMap();
  // Without a table nothing can be stored; 0 is kept to mean "shut down".
  if (table == nullptr) return IsShutDown() ? 0 : 1;
  ThreadObjectEntry& entry = table->entries.try_emplace(id, ThreadObjectEntry{nullptr, 0}).first->second;
  if (entry.record != nullptr) {
    // The object replaced is forgotten, not cleaned up.
    entry.record->object = object;
    entry.record->cleanup = cleanup;
    return 1;
  }
  // If this throws, the entry stays without a record, which every reader treats as empty.
  entry.record = new ThreadObjectRecord{object, cleanup};
  entry.pass = table->passes;
  ++table->live;
  return 1;
}

void* FindThreadObject(uint32_t id) {
  ThreadObjectMap* table = GetThreadObjectMap();
  if (table == nullptr) return nullptr;
  const auto it = table->entries.find(id);
  if (it == table->entries.end() || it->second.record == nullptr) return nullptr;
  return it->second.record->object;
}

int32_t DeleteThreadObject(uint32_t id) {
  ThreadObjectMap* table = FindThreadObjectMap();
  if (table == nullptr) return IsShutDown() ? 0 : 1;
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) return 1;
  ThreadObjectRecord* record = it->second.record;
  // The entry leaves the table before its clean-up runs, so that the clean-up cannot
  // find the object or delete it again. While a clean-up pass is walking the table the
  // node itself must stay, emptied, for the walk to go on from it.
  if (table->walkers != 0) {
    it->second.record = nullptr;
  } else {
    table->entries.erase(it);
  }
  if (record != nullptr) {
    --table->live;
    RunCleanupRecord(record);  // the table may be gone after this
  }
  return 1;
}

void FreeThreadObjects(void) {
  const uint32_t key = ThreadObjectKey.load(std::memory_order_acquire);
  if (key == 0) return;
  if (auto* table = static_cast<ThreadObjectMap*>(GetTlsValue(key))) {
    // Clean-ups may store objects again; each further pass takes what the one before
    // left, bounded as the thread library bounds key destructor rounds.
    for (int i = 0; i < PTHREAD_DESTRUCTOR_ITERATIONS && table->live != 0; ++i) {
      RunCleanupPass(table);
    }
    // Called from a clean-up while a pass is under way: that pass's caller frees the
    // table. Clean-ups that kept storing past the bound: those objects stay stored.
    if (table->walkers != 0 || table->live != 0) return;
    ReleaseThreadObjectMap(table);
  }
  SetTlsValue(key, nullptr);
}

uint32_t GetNextId(void) { return IdCounter.value.fetch_add(1, std::memory_order_relaxed); }

void OnTlsExit(void* value) { TlsExitHook(value); }
