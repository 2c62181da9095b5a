// SPDX-License-Identifier: MIT
// The benchmarks' slot-array peer and thread-local read limit (see baseline.h): what a
// lookup of a small dense id costs at best, built and called as the library is.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "baseline.h"

namespace {

struct Slot {
  void* object;
  BaselineCleanup cleanup;
};

// The array's header, one slot wide so that the slots that follow it stay aligned.
struct SlotArray {
  uintptr_t capacity;
  uintptr_t unused;
};
static_assert(sizeof(SlotArray) == sizeof(Slot), "the slots follow the header");

constexpr uintptr_t FirstCapacity = 64;

Slot* SlotsOf(SlotArray* array) { return reinterpret_cast<Slot*>(array + 1); }

// Every thread starts on this empty array, so that a lookup needs no null test.
SlotArray EmptyArray = {0, 0};
__thread SlotArray* Slots = &EmptyArray;

pthread_key_t ArrayKey;  // set while the thread has an array of its own: its thread-end
const bool ArrayKeyMade = pthread_key_create(&ArrayKey, [](void*) { FreeSlotArrayObjects(); }) == 0;

[[gnu::noinline]] bool Grow(uint32_t id) {
  SlotArray* array = Slots;
  const uintptr_t old_capacity = array->capacity;
  uintptr_t capacity = old_capacity < FirstCapacity ? FirstCapacity : old_capacity;
  while (capacity <= id) capacity *= 2;
  void* grown = realloc(old_capacity == 0 ? nullptr : array, sizeof(SlotArray) + capacity * sizeof(Slot));
  if (grown == nullptr) return false;
  array = static_cast<SlotArray*>(grown);
  memset(SlotsOf(array) + old_capacity, 0, (capacity - old_capacity) * sizeof(Slot));
  array->capacity = capacity;
  Slots = array;
  pthread_setspecific(ArrayKey, array);
  return true;
}

// The limit's pointer is set at run time (to the thread's own cell), so that the
// compiler cannot fold the read through it away.
struct LimitCell {
  void* value;
};
__thread LimitCell OwnCell = {nullptr};
__thread LimitCell* Cell = nullptr;

}  // namespace

extern "C" {

int32_t AddSlotArrayObject(uint32_t id, void* object, BaselineCleanup cleanup) {
  if (id >= Slots->capacity && !Grow(id)) return 0;
  SlotsOf(Slots)[id] = Slot{object, cleanup};  // an overwrite forgets the old object
  return 1;
}

void* FindSlotArrayObject(uint32_t id) {
  SlotArray* array = Slots;
  return id < array->capacity ? SlotsOf(array)[id].object : nullptr;
}

int32_t DeleteSlotArrayObject(uint32_t id) {
  SlotArray* array = Slots;
  if (id >= array->capacity) return 1;
  const Slot slot = SlotsOf(array)[id];
  SlotsOf(array)[id] = Slot{nullptr, nullptr};  // taken out before its clean-up runs
  if (slot.object != nullptr && slot.cleanup != nullptr) slot.cleanup(slot.object);
  return 1;
}

// Clean-ups in ascending id order, each slot emptied before its clean-up runs, then the
// array freed (clean-ups of the benchmarks store nothing).
void FreeSlotArrayObjects(void) {
  SlotArray* array = Slots;
  if (array->capacity == 0) return;
  for (uintptr_t id = 0; id < array->capacity; ++id) {
    const Slot slot = SlotsOf(array)[id];
    if (slot.object == nullptr) continue;
    SlotsOf(array)[id] = Slot{nullptr, nullptr};
    if (slot.cleanup != nullptr) slot.cleanup(slot.object);
  }
  Slots = &EmptyArray;
  pthread_setspecific(ArrayKey, nullptr);
  free(array);
}

void SetThreadLocalLimitValue(void* value) {
  Cell = &OwnCell;
  Cell->value = value;
}

// Only after SetThreadLocalLimitValue on the same thread.
void* ReadThreadLocalLimit(uint32_t) { return Cell->value; }

}  // extern "C"
