// SPDX-License-Identifier: MIT
// The array of a thread's table: the objects of the ids below its capacity, indexed by
// id. It holds the small dense ids that GetNextId hands out, so a lookup of one is a
// bounds check and one load, and writes nothing.
//
// Signal handlers. Every step that changes the array keeps it readable at each
// instruction: a slot's object is written last and cleared first, and a grown array is
// complete before the table points to it, its capacity raised only after.
#pragma once

#include <stdint.h>

#include <atomic>

#include "vexatls.h"

namespace vexatls {

// Slots of a table's first array, and the capacity up to which the array always grows
// to take an id: every id below it that a thread stores is in its array.
constexpr uint32_t FirstThreadObjectArraySlots = 16;
constexpr uint32_t AlwaysThreadObjectArraySlots = 64;

// `capacity` objects, then `capacity` clean-ups, then `capacity` pass numbers, in one
// allocation. A slot is in use when its pass number is not 0.
struct ThreadObjectArray {
  void** objects = nullptr;
  uint32_t capacity = 0;
  uint32_t used = 0;   // slots in use
  uint32_t floor = 0;  // every slot below it is empty: where clean-up passes start
};

inline ThreadObjectCleanup* ArrayCleanups(const ThreadObjectArray& array) {
  return reinterpret_cast<ThreadObjectCleanup*>(array.objects + array.capacity);
}
inline uint32_t* ArrayPasses(const ThreadObjectArray& array) {
  return reinterpret_cast<uint32_t*>(ArrayCleanups(array) + array.capacity);
}

// Marks the empty slot `id` (below the capacity) as in use, taken by pass `pass`.
inline void TakeArraySlot(ThreadObjectArray& array, uint32_t id, uint32_t pass) {
  ArrayPasses(array)[id] = pass;
  ++array.used;
  if (id < array.floor) array.floor = id;
}

// Sets what slot `id`, in use, holds: the object last.
inline void SetArraySlot(ThreadObjectArray& array, uint32_t id, void* object,
                         ThreadObjectCleanup cleanup) {
  ArrayCleanups(array)[id] = cleanup;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  array.objects[id] = object;
}

// Empties slot `id`, its object first, so that a lookup never sees the object without
// its slot in use.
inline void ClearArraySlot(ThreadObjectArray& array, uint32_t id) {
  array.objects[id] = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ArrayCleanups(array)[id] = nullptr;
  ArrayPasses(array)[id] = 0;
  --array.used;
}

// The largest capacity an array can have.
uint32_t MaxThreadObjectArraySlots();

// Allocates the slots of an array of `capacity`. Throws std::bad_alloc. Host code (a
// replaced operator new) may run and change the table meanwhile, so the caller decides
// again afterwards whether it still needs them.
void** AllocateArray(uint32_t capacity);

// Makes `objects`, allocated for `capacity` slots, an array holding a copy of `array` and
// nothing else; the caller adds what it moves there, then publishes it with PublishArray.
ThreadObjectArray FillLargerArray(const ThreadObjectArray& array, void** objects,
                                  uint32_t capacity);

// Makes `larger` the array, and returns the old one's allocation, for the caller to free
// once the table is consistent again.
void** PublishArray(ThreadObjectArray& array, const ThreadObjectArray& larger);

// Gives every slot in use pass number 1.
void RenumberArrayPasses(ThreadObjectArray& array);

void FreeArray(void** objects);

}  // namespace vexatls
