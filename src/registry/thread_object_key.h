// SPDX-License-Identifier: MIT
// The process-wide key under which every thread's slot holds that thread's table: its
// publication and closing, the calling thread's slot, the thread-local pointer that saves
// the slot read, and the destruction of a thread's table at the thread's end and at exit.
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

// The calling thread's table, for as long as its slot under the key holds it: set
// wherever the slot is set, cleared wherever the slot is cleared. The slot stays the
// owner; this only saves the slot read. (__thread rather than thread_local: no wrapper
// call, since it needs no dynamic initialisation.)
extern __thread ThreadObjectMap* CurrentThreadObjectMap;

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

// Stores a new `table` in the calling thread's slot under the open `key`, and calls the
// created handler. False if the store failed: the slot does not hold the table.
bool AttachThreadObjectMap(uint32_t key, ThreadObjectMap* table);

// Empties the calling thread's slot under the open `key`. False if that failed: the slot
// still holds the table.
bool DetachThreadObjectMap(uint32_t key);

// Closes the key: from now on no table is found or made, and no key is published.
// Returns the key that was published, or NoThreadObjectKey.
uint32_t CloseThreadObjectKey();

// Destroys the ending thread's table: runs its clean-ups (with the table back in the
// slot, so that clean-ups can use the registry), then frees it.
void DestroyThreadObjectMap(void* table);

// The drop of the exit step: as at thread end, every pass of a fresh budget on the
// calling thread's table, whatever drops a clean-up left unfinished (by longjmp, say),
// with the table in its slot so that the clean-ups can use the registry; then empties
// the slot and frees the table with whatever clean-ups stored past the bound. Creates
// nothing; does nothing when `key` is not open or the thread has no table.
void EndCallingThreadObjectMap(uint32_t key);

}  // namespace vexatls
