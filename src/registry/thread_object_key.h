// SPDX-License-Identifier: MIT
// The process-wide key under which every thread's slot holds that thread's table: its
// publication and closing, the calling thread's slot, the thread-local pointer that saves
// the slot read, making, attaching and releasing a thread's table, and its destruction at
// the thread's end and at exit.
#pragma once

#include <stdint.h>

#include <atomic>

namespace vexatls {

struct ThreadObjectMap;

// Values of ThreadObjectKey besides a published key.
constexpr uint32_t NoThreadObjectKey = 0;                // nothing published yet
constexpr uint32_t ClosedThreadObjectKey = 0xFFFFFFFFu;  // shut down: nothing ever again

// True for a key that reaches tables: neither NoThreadObjectKey nor ClosedThreadObjectKey.
inline bool IsOpenKey(uint32_t key) { return key - 1u < ClosedThreadObjectKey - 1u; }

// Published once by compare-and-swap from NoThreadObjectKey; set to
// ClosedThreadObjectKey by CloseThreadObjectKey, after which no key can be published.
extern std::atomic<uint32_t> ThreadObjectKey;

// What the calling thread's pointer holds while it has no table: a table with no array
// and the shared empty index, never written. A lookup reads the pointer without testing
// it: every id misses there.
extern ThreadObjectMap NoThreadObjectMap;

// Reads and is assigned as a plain pointer to the thread's table, null when it has none;
// `table` itself is never null.
struct CurrentThreadObjectMapPointer {
  ThreadObjectMap* table;
  operator ThreadObjectMap*() const {
    if (table == nullptr) __builtin_unreachable();  // so that callers test one value, not two
    return table != &NoThreadObjectMap ? table : nullptr;
  }
  CurrentThreadObjectMapPointer& operator=(ThreadObjectMap* assigned) {
    table = assigned != nullptr ? assigned : &NoThreadObjectMap;
    return *this;
  }
};

// The calling thread's table, for as long as its slot under the key holds it: set
// wherever the slot is set, cleared wherever the slot is cleared. The slot stays the
// owner; this only saves the slot read. (__thread rather than thread_local: no wrapper
// call, since it needs no dynamic initialisation.)
extern __thread CurrentThreadObjectMapPointer CurrentThreadObjectMap;

// Called on a thread right after its first table has been stored in its slot, when set.
using ThreadObjectMapCreatedHandler = void (*)();
void SetThreadObjectMapCreatedHandler(ThreadObjectMapCreatedHandler handler);

// Returns the published key, publishing one first if there is none yet. Returns
// ClosedThreadObjectKey when none can be made or the key has been closed.
uint32_t ObtainThreadObjectKey();

// The calling thread's table as its slot under `key` holds it (null if none), remembered
// in CurrentThreadObjectMap. `key` must be open.
ThreadObjectMap* GetSlotThreadObjectMap(uint32_t key);

// The slow path of FindThreadObjectMap: the table through the published key's slot.
[[gnu::cold]] ThreadObjectMap* FindThreadObjectMapInSlot();

// Returns the calling thread's table if it has one; creates nothing.
inline ThreadObjectMap* FindThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return FindThreadObjectMapInSlot();
}

// The slow path of GetThreadObjectMap: publish the key if there is none yet, then make
// the calling thread's table if it has none. Null when either cannot be done, or when the
// key has been closed.
[[gnu::cold]] ThreadObjectMap* MakeThreadObjectMap();

// Returns the calling thread's table, creating the key and the table when missing: for
// stores only. Deletes and drops use FindThreadObjectMap, which makes nothing, and a
// lookup reads CurrentThreadObjectMap alone, so that it leaves nothing behind at any time
// (a thread's very end included) and never allocates. Returns null when no key can be created, the
// new table cannot be stored, or the key has been closed. After the first call on a
// thread this is one thread-local load. Callers test the shutdown flag first: after
// shutdown the pointer must not be used.
inline ThreadObjectMap* GetThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return MakeThreadObjectMap();
}

// Drops the calling thread's objects from its `table`, and releases the table once the
// drop has emptied it. Called from a clean-up of a drop under way, it goes on with that
// drop's passes.
void DropCallingThreadObjects(ThreadObjectMap* table);

// Empties the calling thread's slot under `key` and frees its table, calling no
// clean-up; does nothing while a pass on that table is under way on this thread, or when
// `key` is not open.
void ReleaseCallingThreadObjectMap(uint32_t key);

// Closes the key: from now on no table is found or made, and no key is published.
// Returns the key that was published, or NoThreadObjectKey.
uint32_t CloseThreadObjectKey();

// Destroys the ending thread's table: runs its clean-ups (with the table back in the
// slot, so that clean-ups can use the registry), then frees it. Host code run by the
// frees (a replaced operator delete) that looks objects up finds none; one that stores
// makes a table, which the thread library hands to the next destructor round (the exit
// step's, below, is left with the key).
void DestroyThreadObjectMap(void* table);

// The drop of the exit step: as at thread end, every pass of a fresh budget on the
// calling thread's table, whatever drops are under way (exit called from a clean-up),
// with the table in its slot so that the clean-ups can use the registry; then empties
// the slot and frees the table with whatever clean-ups stored past the bound. Creates
// nothing; does nothing when `key` is not open or the thread has no table.
void EndCallingThreadObjectMap(uint32_t key);

}  // namespace vexatls
