// SPDX-License-Identifier: MIT
// The index of a thread's table: the ids from the array's capacity up, in an open
// addressing hash table. Linear probing from a multiplicative hash of the id, at most
// half the slots in use, deletion by shifting the entries after a hole back into it (no
// tombstones). Keys lie apart from what is stored under them, so a probe reads only keys.
// A clean-up pass takes objects by clearing their slots instead, and leaves their keys,
// marked, until the index is settled: at once when the pass has emptied it, otherwise
// one shift each; any other change, and any walk of the keys, settles it first.
//
// Key 0 marks an empty slot: the index never holds an id below
// AlwaysThreadObjectArraySlots, 0 included. An empty slot's object is null, so a lookup
// of 0 that stops at an empty slot answers null as for any missing id.
//
// Signal handlers. A lookup writes nothing, and every change keeps what a lookup can
// read right at each instruction: a slot's object is null or the object of the key in
// that slot. A new key is written before its object; an object is cleared before its
// key changes (a cleared slot keeps its key with a null object, which a lookup answers
// as a missing id); a grown index is complete before the table points to it, through one
// pointer that also carries its size. A lookup that interrupts a change may miss an id
// being moved, and then answers null; it never answers another id's object.
//
// Ids chosen to collide (ids whose products with the hash multiplier share their top
// bits) cost one probe per such id stored, on every call for one of them; ids from
// GetNextId, fixed ids and random ids keep probes short.
#pragma once

#include <stdint.h>

#include <atomic>

#include "vexatls.h"

namespace vexatls {

// An index allocation: `mask + 1` records, this header, then as many keys. The records
// run downwards from the header, the record of slot s just below that of slot s - 1, so
// that both the key and the object of a slot are a fixed offset and a scaled slot away
// from the header: a hit costs no arithmetic on the index's size. A store or a take
// touches one slot of each run. (The pass numbers of ids stored during a pass are kept
// apart, thread_object_late_passes.h: the index has none.)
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

// The index of a table that has none: two empty slots, never written (a store grows the
// index first, since its limit is 0). Laid out as an allocation of two slots is.
struct EmptyIndexLayout {
  ThreadObjectIndexRecord records[2] = {};
  ThreadObjectIndexSlots header{1, 31};
  uint32_t keys[2] = {EmptyIndexKey, EmptyIndexKey};
};
extern const EmptyIndexLayout EmptyIndex;

inline uint32_t* IndexKeys(const ThreadObjectIndexSlots* slots) {
  return reinterpret_cast<uint32_t*>(const_cast<ThreadObjectIndexSlots*>(slots) + 1);
}
inline ThreadObjectIndexRecord& IndexRecord(const ThreadObjectIndexSlots* slots, uintptr_t slot) {
  // In addresses, not in pointer steps: the header is no element of the records' run.
  const uintptr_t header = reinterpret_cast<uintptr_t>(slots);
  return *reinterpret_cast<ThreadObjectIndexRecord*>(header + ~slot * sizeof(ThreadObjectIndexRecord));
}

constexpr uint32_t IndexHashMultiplier = 0x9E3779B9u;  // 2^32 / golden ratio, odd

inline uint32_t HomeIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id) {
  return (id * IndexHashMultiplier) >> slots->shift;
}

// Returns the object stored under `id`, or null. Inline, so that a lookup through the
// export is the probe alone; the slot is pointer-wide, so that no step widens it.
inline void* LookUpIndexedObject(const ThreadObjectIndexSlots* slots, uint32_t id) {
  uintptr_t slot = HomeIndexSlot(slots, id);
  uint32_t key = IndexKeys(slots)[slot];
  // Laid out for the common hit at the home slot; further slots in a loop of one branch
  // back.
  if (__builtin_expect(key != id, 0)) {
    do {
      if (key == EmptyIndexKey) return nullptr;
      slot = (slot + 1) & slots->mask;
      key = IndexKeys(slots)[slot];
    } while (key != id);
  }
  return IndexRecord(slots, slot).object;
}

// The index of a table.
struct ThreadObjectIndex {
  ThreadObjectIndexSlots* slots;  // never null: an empty index points to a shared, read-only one
  uint32_t count = 0;             // ids held
  uint32_t limit = 0;             // ids it may hold before it grows (0 for the shared one)
  uint32_t by_length[33] = {};    // ids held, by their bit length: for counting ids below a bound
  uint64_t insertions = 0;        // ids ever put in
  // Keys of ids a clean-up pass took by clearing their slots (ClearIndexedObject), left in
  // place until the index is settled; while there are any, `limit` is 0.
  uint32_t cleared = 0;
  // The shared empty index, set when the program is loaded (no initialiser has to run
  // first), for the table of a thread that has none.
  constexpr ThreadObjectIndex() : slots(const_cast<ThreadObjectIndexSlots*>(&EmptyIndex.header)) {}
};

// What an id holds.
struct IndexedObject {
  void* object;
  ThreadObjectCleanup cleanup;
};

// The number of bits of `id` without its leading zeros.
inline uint32_t BitLength(uint32_t id) { return id == 0 ? 0 : 32 - __builtin_clz(id); }

// The slot that holds `id` (from AlwaysThreadObjectArraySlots up), or the empty slot
// where it would go.
inline uint32_t FindIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id) {
  const uint32_t* keys = IndexKeys(slots);
  uintptr_t slot = HomeIndexSlot(slots, id);
  while (keys[slot] != id && keys[slot] != EmptyIndexKey) slot = (slot + 1) & slots->mask;
  return static_cast<uint32_t>(slot);
}

inline bool IndexSlotHolds(const ThreadObjectIndexSlots* slots, uint32_t slot, uint32_t id) {
  return IndexKeys(slots)[slot] == id;
}

// Replaces the object in a slot in use (which keeps its place in a pass under way).
inline void ReplaceIndexedObject(ThreadObjectIndexSlots* slots, uint32_t slot, void* object,
                                 ThreadObjectCleanup cleanup) {
  ThreadObjectIndexRecord& record = IndexRecord(slots, slot);
  record.cleanup = cleanup;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.object = object;
}

// Puts `id` into the empty `slot` that FindIndexSlot returned. Needs room: count < limit.
inline void InsertIndexedObject(ThreadObjectIndex& index, uint32_t slot, uint32_t id, void* object,
                                ThreadObjectCleanup cleanup) {
  ThreadObjectIndexSlots* slots = index.slots;
  ThreadObjectIndexRecord& record = IndexRecord(slots, slot);
  record.cleanup = cleanup;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  IndexKeys(slots)[slot] = id;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.object = object;
  ++index.count;
  ++index.by_length[BitLength(id)];
  ++index.insertions;
}

// Takes what `slot` holds out of the index and returns it.
IndexedObject TakeIndexedObject(ThreadObjectIndex& index, uint32_t slot);

// Takes what `slot`, which holds `id`, holds out of the index, and returns it, without
// moving any other entry: the object is cleared and the key stays, marked, so that lookups still probe
// past it and find it holds nothing. Every change to the index but a replacement, and
// every walk of its keys, settles it first (SettleIndex).
IndexedObject ClearIndexedObject(ThreadObjectIndex& index, uint32_t slot, uint32_t id);

// True for a slot that ClearIndexedObject emptied and that no settling has removed.
bool IsClearedIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t slot);

// Removes the keys of cleared slots: all at once when the index holds no id, one shift
// each otherwise. Allocates nothing.
void SettleIndex(ThreadObjectIndex& index);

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
