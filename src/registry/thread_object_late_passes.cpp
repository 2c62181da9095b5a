// SPDX-License-Identifier: MIT
// The pass numbers of ids stored during a pass: probing, growth, clearing.
#include "registry/thread_object_late_passes.h"

#include <stddef.h>
#include <string.h>  // memset

#include <new>

namespace vexatls {

namespace {

constexpr uint32_t FirstLateSlots = 16;

// The top bits of a multiplicative hash, as many as the slots need.
uint32_t HomeOf(uint32_t id, uint32_t mask) {
  return (id * 0x9E3779B9u) >> (__builtin_clz(mask + 1) + 1);
}

// The slot holding `id`, or the empty one where it would go.
uint32_t FindSlot(const uint32_t* ids, uint32_t mask, uint32_t id) {
  uint32_t slot = HomeOf(id, mask);
  while (ids[slot] != id && ids[slot] != 0) slot = (slot + 1) & mask;
  return slot;
}

}  // namespace

uint32_t LatePassOf(const ThreadObjectLatePasses& late, uint32_t id) {
  if (late.count == 0) return 0;
  const uint32_t slot = FindSlot(late.slots, late.mask, id);
  return late.slots[slot] == id ? late.slots[late.mask + 1 + slot] : 0;
}

void GrowLatePasses(ThreadObjectLatePasses& late) {
  const uint32_t slots = late.slots == nullptr ? FirstLateSlots : 2 * (late.mask + 1);
  auto* made = static_cast<uint32_t*>(::operator new(size_t{slots} * 2 * sizeof(uint32_t)));
  if (late.slots != nullptr && late.mask + 1 >= slots) {
    ::operator delete(made);  // host code run by the allocation made room meanwhile
    return;
  }
  memset(made, 0, size_t{slots} * 2 * sizeof(uint32_t));
  uint32_t* old = late.slots;
  const uint32_t old_mask = late.mask;
  for (uint32_t slot = 0; old != nullptr && slot <= old_mask; ++slot) {
    if (old[slot] == 0) continue;
    const uint32_t to = FindSlot(made, slots - 1, old[slot]);
    made[to] = old[slot];
    made[slots + to] = old[old_mask + 1 + slot];
  }
  late.slots = made;
  late.mask = slots - 1;
  ::operator delete(old);
}

void SetLatePass(ThreadObjectLatePasses& late, uint32_t id, uint32_t pass) {
  const uint32_t slot = FindSlot(late.slots, late.mask, id);
  if (late.slots[slot] != id) {
    late.slots[slot] = id;
    ++late.count;
  }
  late.slots[late.mask + 1 + slot] = pass;
}

void ClearLatePasses(ThreadObjectLatePasses& late) {
  if (late.count == 0) return;
  memset(late.slots, 0, size_t{late.mask + 1} * 2 * sizeof(uint32_t));
  late.count = 0;
}

void FreeLatePasses(ThreadObjectLatePasses& late) {
  uint32_t* slots = late.slots;
  late = ThreadObjectLatePasses{};
  ::operator delete(slots);
}

}  // namespace vexatls
