// SPDX-License-Identifier: MIT
// The array of a table: making a larger one, publishing it, renumbering its passes.
#include "registry/thread_object_array.h"

#include <stddef.h>
#include <stdint.h>  // SIZE_MAX
#include <string.h>  // memcpy, memset

#include <new>

namespace vexatls {

namespace {

constexpr size_t ArraySlotBytes = sizeof(void*) + sizeof(ThreadObjectCleanup) + sizeof(uint32_t);

void SignalFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

uint32_t MaxThreadObjectArraySlots() {
  // A power of two whose array the address space can hold, and which fits 32 bits.
  return SIZE_MAX / ArraySlotBytes >= (uint64_t{1} << 31) ? uint32_t{1} << 31
                                                          : uint32_t{1} << (8 * sizeof(size_t) - 5);
}

void** AllocateArray(uint32_t capacity) {
  return static_cast<void**>(::operator new(size_t{capacity} * ArraySlotBytes));
}

ThreadObjectArray FillLargerArray(const ThreadObjectArray& array, void** objects,
                                  uint32_t capacity) {
  ThreadObjectArray larger;
  larger.objects = objects;
  larger.capacity = capacity;
  larger.used = array.used;
  larger.floor = array.floor;
  const uint32_t old_capacity = array.capacity;
  const uint32_t added = capacity - old_capacity;
  if (old_capacity != 0) {
    memcpy(larger.objects, array.objects, old_capacity * sizeof(void*));
    memcpy(ArrayCleanups(larger), ArrayCleanups(array), old_capacity * sizeof(ThreadObjectCleanup));
    memcpy(ArrayPasses(larger), ArrayPasses(array), old_capacity * sizeof(uint32_t));
  }
  memset(larger.objects + old_capacity, 0, added * sizeof(void*));
  memset(ArrayCleanups(larger) + old_capacity, 0, added * sizeof(ThreadObjectCleanup));
  memset(ArrayPasses(larger) + old_capacity, 0, added * sizeof(uint32_t));
  return larger;
}

void** PublishArray(ThreadObjectArray& array, const ThreadObjectArray& larger) {
  void** old = array.objects;
  // The new array is complete before the table points to it, and the capacity grows only
  // once it does: at every step, what a lookup reads is in bounds and up to date.
  SignalFence();
  array.objects = larger.objects;
  SignalFence();
  array.capacity = larger.capacity;
  SignalFence();
  array.used = larger.used;
  array.floor = larger.floor;
  return old;
}

void RenumberArrayPasses(ThreadObjectArray& array) {
  uint32_t* passes = ArrayPasses(array);
  for (uint32_t id = 0; id < array.capacity; ++id) {
    if (passes[id] != 0) passes[id] = 1;
  }
}

void FreeArray(void** objects) { ::operator delete(objects); }

}  // namespace vexatls
