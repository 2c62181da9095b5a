// SPDX-License-Identifier: MIT
// The six exported functions.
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

int32_t AddThreadObject(uint32_t id, void* object, ThreadObjectCleanup cleanup) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = GetThreadObjectMap();
  // Without a table nothing can be stored; 0 is kept to mean "shut down".
  if (table == nullptr) return IsShutDown() ? 0 : 1;
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (slot.id == id && slot.record != nullptr) {
    // Stored already: replaced in place, and the object replaced is forgotten.
    slot.record->object = object;
    slot.record->cleanup = cleanup;
    return 1;
  }
  AddThreadObjectEntry(table, id, object, cleanup);
  return 1;
}

void* FindThreadObject(uint32_t id) {
  if (IsShutDown()) return nullptr;
  ThreadObjectMap* table = GetThreadObjectMap();
  if (table == nullptr) return nullptr;
  ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (__builtin_expect(slot.id != id, 0)) FillCacheSlot(table, slot, id);
  return slot.record == nullptr ? nullptr : slot.record->object;
}

int32_t DeleteThreadObject(uint32_t id) {
  if (IsShutDown()) return 0;
  ThreadObjectMap* table = FindThreadObjectMap();
  if (table == nullptr) return IsShutDown() ? 0 : 1;
  const ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (slot.id == id && slot.record == nullptr) return 1;  // known to hold nothing
  const auto it = table->entries.find(id);
  // The entry leaves the table before its clean-up runs, so that the clean-up cannot
  // find the object or delete it again.
  if (it != table->entries.end()) DeleteThreadObjectEntry(table, it);  // may free the table
  return 1;
}

void FreeThreadObjects(void) {
  if (IsShutDown()) return;
  ThreadObjectMap* table = FindThreadObjectMap();
  if (table == nullptr) return;
  // Clean-ups may store objects again; each further pass takes what the one before
  // left, bounded as the thread library bounds key destructor rounds, nested drops
  // included.
  DropThreadObjects(table);
  // Called from a clean-up while a pass is under way: that pass's caller frees the
  // table. Clean-ups that kept storing past the bound: those objects stay stored.
  if (table->walkers != 0 || !table->entries.empty()) return;
  ReleaseCallingThreadObjectMap(ThreadObjectKey.load(std::memory_order_acquire));
}

uint32_t GetNextId(void) { return IdCounter.value.fetch_add(1, std::memory_order_relaxed); }

void OnTlsExit(void* value) { TlsExitHook(value); }
