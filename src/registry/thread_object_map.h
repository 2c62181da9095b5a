// SPDX-License-Identifier: MIT
// The per-thread table of thread objects and the process-wide key that reaches it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include "tls/tls.h"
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

// One thread's table, ordered by unsigned id; reached only by its own thread.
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

// Values of ThreadObjectKey besides a published key.
constexpr uint32_t NoThreadObjectKey = 0;                // nothing published yet
constexpr uint32_t ClosedThreadObjectKey = 0xFFFFFFFFu;  // shut down: nothing ever again

// True for a key that reaches tables: neither NoThreadObjectKey nor ClosedThreadObjectKey.
inline bool IsOpenKey(uint32_t key) { return key - 1u < ClosedThreadObjectKey - 1u; }

// The key under which each thread's slot holds its table. Published once by
// compare-and-swap from NoThreadObjectKey; set to ClosedThreadObjectKey by
// CloseThreadObjectKey, after which no key can be published.
extern std::atomic<uint32_t> ThreadObjectKey;

// Called on a thread right after its first table has been stored in its slot, when set.
using ThreadObjectMapCreatedHandler = void (*)();
void SetThreadObjectMapCreatedHandler(ThreadObjectMapCreatedHandler handler);

// The slow path of GetThreadObjectMap: publishes the key if there is none yet, then
// makes the calling thread's table if it has none. Null when either cannot be done, or
// when the key has been closed.
[[gnu::cold]] ThreadObjectMap* CreateThreadObjectMap();

// The calling thread's table, for as long as its slot under the key holds it: set
// wherever the slot is set, cleared wherever the slot is cleared or the table freed.
// The key stays the owner; this only saves the slot read. (__thread rather than
// thread_local: no wrapper call, since it needs no dynamic initialisation.)
extern __thread ThreadObjectMap* CurrentThreadObjectMap;

// The slow path of FindThreadObjectMap: the table through the key's slot.
[[gnu::cold]] ThreadObjectMap* FindThreadObjectMapInSlot();

// Returns the calling thread's table, creating the key and the table when missing.
// Returns null when no key can be created, the new table cannot be stored, or the key
// has been closed. After the first call on a thread this is one thread-local load.
// Callers test ShutdownFlag first: after shutdown the pointer must not be used.
inline ThreadObjectMap* GetThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return CreateThreadObjectMap();
}

// Returns the calling thread's table if it has one; creates nothing.
inline ThreadObjectMap* FindThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return FindThreadObjectMapInSlot();
}

// The cache slot that `id` maps to.
inline ThreadObjectCacheSlot& CacheSlotFor(ThreadObjectMap* table, uint32_t id) {
  return table->cache[id & (ThreadObjectCacheSlots - 1)];
}

// Fills `slot` with the tree's answer for `id` (a miss, cached as such). Out of line, so
// that the cache hit needs no registers saved.
[[gnu::noinline]] void FillCacheSlot(ThreadObjectMap* table, ThreadObjectCacheSlot& slot, uint32_t id);

// Stores `object` and `cleanup` under `id` through the tree, and caches the record.
[[gnu::noinline]] void AddThreadObjectEntry(ThreadObjectMap* table, uint32_t id, void* object,
                          ThreadObjectCleanup cleanup);

// Takes the entry out of the table and hands its object to its clean-up. The table may
// be gone when this returns.
void DeleteThreadObjectEntry(ThreadObjectMap* table,
                             std::map<uint32_t, ThreadObjectEntry>::iterator entry);

// Frees the record, then hands its object to its clean-up if both are non-null. The
// record goes first so that nothing is left to free if the clean-up throws.
void RunCleanupRecord(ThreadObjectRecord* record);

// Runs one clean-up pass: hands every object stored before the pass began to its
// clean-up, in ascending id order, each after taking it out of the table.
void RunCleanupPass(ThreadObjectMap* table);

// Drops the table's objects: clean-up passes while objects remain and the budget lasts.
// Called outside any pass, it starts a budget of PTHREAD_DESTRUCTOR_ITERATIONS passes;
// called from a clean-up, it goes on with the budget of the drop under way.
void DropThreadObjects(ThreadObjectMap* table);

// Frees the table with its entries and any records left, calling no clean-up.
void ReleaseThreadObjectMap(ThreadObjectMap* table);

// Clears the calling thread's slot under `key` and frees its table, calling no clean-up;
// does nothing while a pass on that table is under way on this thread.
void ReleaseCallingThreadObjectMap(uint32_t key);

// Closes the key: from now on no table is found or made, and no key is published.
// Returns the key that was published, or NoThreadObjectKey.
uint32_t CloseThreadObjectKey();

// Destroys the ending thread's table: runs its clean-up passes (with the table back in
// the slot, so that clean-ups can use the registry), then frees it.
void DestroyThreadObjectMap(void* table);

}  // namespace vexatls
