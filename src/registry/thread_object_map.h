// SPDX-License-Identifier: MIT
// The per-thread table of thread objects: its storage, its lookup cache, and the
// clean-up passes that drop it, with their budget. Every export works through the
// operations below; only the calling thread ever reaches its table.
#pragma once

#include <stdint.h>

#include <map>

#include "registry/thread_object_key.h"
#include "vexatls.h"

namespace vexatls {

// One stored object; one heap allocation per entry.
struct ThreadObjectRecord {
  void* object;                 // the host's value; never dereferenced
  ThreadObjectCleanup cleanup;  // may be null
};

struct ThreadObjectEntry {
  ThreadObjectRecord* record;  // never null while the entry is in the table
  // Value of ThreadObjectMap::passes when the record was attached. A clean-up pass only
  // takes entries attached before it began, so what clean-ups store waits for the next.
  uint32_t pass;
};

// One slot of a table's lookup cache. Whenever host code can run (in a clean-up, or
// after a call returns), a slot {id, record} says that the tree's entry for `id` has
// `record`, and a null record says that `id` holds nothing. A zeroed slot is right for
// an empty table.
struct ThreadObjectCacheSlot {
  uint32_t id;
  ThreadObjectRecord* record;
};

// Slots per table, indexed by the low bits of the id: ids drawn from GetNextId are
// consecutive, so the first ones a host draws never meet. A power of two.
constexpr uint32_t ThreadObjectCacheSlots = 32;

// One thread's table, ordered by unsigned id.
struct ThreadObjectMap {
  // In front of the tree, which stays the one authoritative store.
  ThreadObjectCacheSlot cache[ThreadObjectCacheSlots] = {};
  std::map<uint32_t, ThreadObjectEntry> entries;
  uint64_t erasures = 0;  // entries taken out so far; a pass re-finds its place on change
  uint32_t passes = 0;    // clean-up passes begun on this table
  uint32_t walkers = 0;   // passes under way; a clean-up can start a nested one
  // Passes left to the drop under way. A drop that starts inside a clean-up takes its
  // passes from the same budget, so nesting can neither exceed the bound nor recurse
  // without end.
  uint32_t budget = 0;
};

// The slow path of GetThreadObjectMap: publishes the key if there is none yet, then
// makes the calling thread's table if it has none. Null when either cannot be done, or
// when the key has been closed.
[[gnu::cold]] ThreadObjectMap* CreateThreadObjectMap();

// Returns the calling thread's table, creating the key and the table when missing.
// Returns null when no key can be created, the new table cannot be stored, or the key
// has been closed. After the first call on a thread this is one thread-local load.
// Callers test the shutdown flag first: after shutdown the pointer must not be used.
inline ThreadObjectMap* GetThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return CreateThreadObjectMap();
}

// The cache slot that `id` maps to.
inline ThreadObjectCacheSlot& CacheSlotFor(ThreadObjectMap* table, uint32_t id) {
  return table->cache[id & (ThreadObjectCacheSlots - 1)];
}

// The slow paths of the operations below, out of line so that their fast paths need no
// registers saved.
[[gnu::noinline]] void* LookUpUncachedThreadObject(ThreadObjectMap* table, uint32_t id);
[[gnu::noinline]] void StoreUncachedThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                                                 ThreadObjectCleanup cleanup);

// Returns the object stored under `id`, or null.
inline void* LookUpThreadObject(ThreadObjectMap* table, uint32_t id) {
  const ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (__builtin_expect(slot.id != id, 0)) return LookUpUncachedThreadObject(table, id);
  return slot.record == nullptr ? nullptr : slot.record->object;
}

// Stores `object` with `cleanup` under `id`. An object already stored there is replaced
// in place and forgotten: its clean-up is not called. Throws std::bad_alloc with nothing
// stored.
inline void StoreThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                              ThreadObjectCleanup cleanup) {
  const ThreadObjectCacheSlot& slot = CacheSlotFor(table, id);
  if (slot.id == id && slot.record != nullptr) {
    slot.record->object = object;
    slot.record->cleanup = cleanup;
    return;
  }
  StoreUncachedThreadObject(table, id, object, cleanup);
}

// Takes the entry for `id` out of the table, then hands its object to its clean-up. The
// table may be gone when this returns (the clean-up may drop it).
void RemoveThreadObject(ThreadObjectMap* table, uint32_t id);

// Drops the calling thread's objects: clean-up passes while objects remain and the
// budget lasts. Called outside any pass, it starts a budget of
// PTHREAD_DESTRUCTOR_ITERATIONS passes; called from a clean-up, it goes on with the
// budget of the drop under way. Once the outermost drop leaves the table empty, the
// table goes and the thread's slot is emptied; objects that clean-ups kept storing past
// the budget stay stored.
void DropThreadObjects(ThreadObjectMap* table);

// The drop at the thread's end: every pass of a fresh budget. The caller frees the
// table afterwards.
void EndThreadObjects(ThreadObjectMap* table);

// Frees the table with whatever it still holds, calling no clean-up.
void ReleaseThreadObjectMap(ThreadObjectMap* table);

// Empties the calling thread's slot under `key` and frees its table, calling no
// clean-up; does nothing while a pass on that table is under way on this thread, or when
// `key` is not open.
void ReleaseCallingThreadObjectMap(uint32_t key);

}  // namespace vexatls
