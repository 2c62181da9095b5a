// SPDX-License-Identifier: MIT
// The index of a thread's table: the ids from the array's capacity up, in an open
// addressing hash table. Linear probing from a multiplicative hash of the id, at most
// half the slots in use, deletion by shifting the entries after a hole back into it (no
// tombstones). Keys lie apart from what is stored under them, so a probe reads only keys.
//
// Key 0 marks an empty slot: the index never holds an id below
// AlwaysThreadObjectArraySlots, 0 included. An empty slot's object is null, so a lookup
// of 0 that stops at an empty slot answers null as for any missing id.
//
// Signal handlers. A lookup writes nothing, and every change keeps what a lookup can
// read right at each instruction: a slot's object is null or the object of the key in
// that slot. A new key is written before its object; an object is cleared before its
// key changes; a grown index is complete before the table points to it, through one
// pointer that also carries its size. A lookup that interrupts a change may miss an id
// being moved, and then answers null; it never answers another id's object.
//
// Ids chosen to collide (ids whose products with the hash multiplier share their top
// bits) cost one probe per such id stored, on every call for one of them; ids from
// GetNextId, fixed ids and random ids keep probes short.
#pragma once

#include <stdint.h>

#include "vexatls.h"

namespace vexatls {

// An index allocation: this header, then `mask + 1` keys, then as many records. A store
// or a take touches one slot of each run. (The pass numbers of ids stored during a pass
// are kept apart, thread_object_late_passes.h: the index has none.)
struct ThreadObjectIndexSlots {
  uint32_t mask;   // slots - 1; slots is a power of two, at least 2
  uint32_t shift;  // 32 - log2(slots): the hash's top bits pick the home slot
};

// What a slot holds besides its key.
struct ThreadObjectIndexRecord {
  void* object;                 // null in an empty slot
  ThreadObjectCleanup cleanup;
};

constexpr uint32_t EmptyIndexKey = 0;

inline uint32_t* IndexKeys(const ThreadObjectIndexSlots* slots) {
  return reinterpret_cast<uint32_t*>(const_cast<ThreadObjectIndexSlots*>(slots) + 1);
}
inline ThreadObjectIndexRecord* IndexRecords(const ThreadObjectIndexSlots* slots) {
  return reinterpret_cast<ThreadObjectIndexRecord*>(IndexKeys(slots) + slots->mask + 1);
}

constexpr uint32_t IndexHashMultiplier = 0x9E3779B9u;  // 2^32 / golden ratio, odd

inline uint32_t HomeIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id) {
  return (id * IndexHashMultiplier) >> slots->shift;
}

// The index of a table.
struct ThreadObjectIndex {
  ThreadObjectIndexSlots* slots;  // never null: an empty index points to a shared, read-only one
  uint32_t count = 0;             // ids held
  uint32_t limit = 0;             // ids it may hold before it grows (0 for the shared one)
  uint32_t by_length[33] = {};    // ids held, by their bit length: for counting ids below a bound
  uint64_t insertions = 0;        // ids ever put in
  ThreadObjectIndex();
};

// What an id holds.
struct IndexedObject {
  void* object;
  ThreadObjectCleanup cleanup;
};

// Returns the object stored under `id`, or null. Out of line so that the array's lookup
// path keeps its registers.
[[gnu::noinline]] void* LookUpIndexedObject(const ThreadObjectIndexSlots* slots, uint32_t id);

// The slot that holds `id` (from AlwaysThreadObjectArraySlots up), or the empty slot
// where it would go.
uint32_t FindIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id);

inline bool IndexSlotHolds(const ThreadObjectIndexSlots* slots, uint32_t slot, uint32_t id) {
  return IndexKeys(slots)[slot] == id;
}

// Replaces the object in a slot in use (which keeps its place in a pass under way).
void ReplaceIndexedObject(ThreadObjectIndexSlots* slots, uint32_t slot, void* object,
                          ThreadObjectCleanup cleanup);

// Puts `id` into the empty `slot` that FindIndexSlot returned. Needs room: count < limit.
void InsertIndexedObject(ThreadObjectIndex& index, uint32_t slot, uint32_t id, void* object,
                         ThreadObjectCleanup cleanup);

// Takes what `slot` holds out of the index and returns it.
IndexedObject TakeIndexedObject(ThreadObjectIndex& index, uint32_t slot);

// The ids held below `bound`, a power of two.
uint32_t CountIndexedBelow(const ThreadObjectIndex& index, uint64_t bound);

// The number of slots that leaves room for `count` ids.
uint32_t IndexSlotsFor(uint32_t count);

// Allocates an empty index of `slots` slots. Throws std::bad_alloc. Host code (a replaced
// operator new) may run and change the table meanwhile.
ThreadObjectIndexSlots* AllocateIndex(uint32_t slots);

// Moves every id into `larger` and makes it the index; returns the old allocation, for
// the caller to free once the table is consistent again.
ThreadObjectIndexSlots* PublishIndex(ThreadObjectIndex& index, ThreadObjectIndexSlots* larger);

// Frees an allocation of AllocateIndex; the shared empty index is left alone.
void FreeIndex(ThreadObjectIndexSlots* slots);

}  // namespace vexatls
