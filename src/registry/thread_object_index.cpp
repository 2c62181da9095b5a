// SPDX-License-Identifier: MIT
// The index of a table: probing, insertion, deletion by backward shift, growth.
#include "registry/thread_object_index.h"

#include <stddef.h>
#include <string.h>  // memset
#include <sys/mman.h>  // madvise

#include <atomic>
#include <new>

namespace vexatls {

const EmptyIndexLayout EmptyIndex;

namespace {

void SignalFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

constexpr uint32_t FirstIndexSlots = 8;

static_assert(offsetof(EmptyIndexLayout, header) == 2 * sizeof(ThreadObjectIndexRecord), "the header follows the records");
static_assert(offsetof(EmptyIndexLayout, keys) == offsetof(EmptyIndexLayout, header) + sizeof(ThreadObjectIndexSlots),
              "keys follow the header");

ThreadObjectIndexSlots* SharedEmptyIndex() {
  return const_cast<ThreadObjectIndexSlots*>(&EmptyIndex.header);
}

size_t IndexBytes(uint32_t slots) {
  return sizeof(ThreadObjectIndexSlots) +
         size_t{slots} * (sizeof(uint32_t) + sizeof(ThreadObjectIndexRecord));
}

// Where an allocation of `slots` slots starts: the records lie below the header.
void* IndexAllocation(const ThreadObjectIndexSlots* slots) {
  return &IndexRecord(slots, slots->mask);
}


}  // namespace

namespace {

// Empties `slot`, whose object is already null: every entry after the hole, up to the
// next empty slot, whose probe passes the hole moves back into it, leaving a new hole
// where it was.
void ShiftBackInto(ThreadObjectIndexSlots* slots, uint32_t slot) {
  uint32_t* keys = IndexKeys(slots);
  const uint32_t mask = slots->mask;
  uint32_t hole = slot;
  for (uint32_t next = (slot + 1) & mask;; next = (next + 1) & mask) {
    const uint32_t key = keys[next];
    if (key == EmptyIndexKey) break;
    const uint32_t home = HomeIndexSlot(slots, key);
    if (((next - home) & mask) < ((next - hole) & mask)) continue;  // home lies after the hole
    keys[hole] = key;
    IndexRecord(slots, hole).cleanup = IndexRecord(slots, next).cleanup;
    SignalFence();
    IndexRecord(slots, hole).object = IndexRecord(slots, next).object;
    SignalFence();
    IndexRecord(slots, next).object = nullptr;
    SignalFence();
    hole = next;
  }
  keys[hole] = EmptyIndexKey;
  IndexRecord(slots, hole).cleanup = nullptr;
}

// The clean-up that marks a cleared slot: no host's clean-up can be this function.
void ClearedSlotMark(void*) {}

}  // namespace

IndexedObject TakeIndexedObject(ThreadObjectIndex& index, uint32_t slot) {
  ThreadObjectIndexSlots* slots = index.slots;
  const IndexedObject taken{IndexRecord(slots, slot).object, IndexRecord(slots, slot).cleanup};
  --index.count;
  --index.by_length[BitLength(IndexKeys(slots)[slot])];
  IndexRecord(slots, slot).object = nullptr;
  SignalFence();
  ShiftBackInto(slots, slot);
  return taken;
}

IndexedObject ClearIndexedObject(ThreadObjectIndex& index, uint32_t slot, uint32_t id) {
  ThreadObjectIndexSlots* slots = index.slots;
  ThreadObjectIndexRecord& record = IndexRecord(slots, slot);
  const IndexedObject taken{record.object, record.cleanup};
  --index.count;
  --index.by_length[BitLength(id)];
  record.object = nullptr;
  SignalFence();
  record.cleanup = ClearedSlotMark;
  ++index.cleared;
  index.limit = 0;  // every store goes the way that settles the index first
  return taken;
}

bool IsClearedIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t slot) {
  return IndexRecord(slots, slot).cleanup == ClearedSlotMark;
}

void SettleIndex(ThreadObjectIndex& index) {
  ThreadObjectIndexSlots* slots = index.slots;
  uint32_t* keys = IndexKeys(slots);
  if (index.count == 0) {
    // Every key left is a cleared one, whose object is null: all go at once.
    memset(keys, 0, (size_t{slots->mask} + 1) * sizeof(uint32_t));
  } else {
    // A shift may move a later entry into the slot, which is looked at again; entries
    // only move back, so every cleared one is met.
    for (uint32_t slot = 0; slot <= slots->mask; ++slot) {
      while (keys[slot] != EmptyIndexKey && IsClearedIndexSlot(slots, slot)) ShiftBackInto(slots, slot);
    }
  }
  index.cleared = 0;
  index.limit = (slots->mask + 1) / 2;
}

uint32_t CountIndexedBelow(const ThreadObjectIndex& index, uint64_t bound) {
  const uint32_t longest = BitLength(static_cast<uint32_t>(bound - 1));
  uint32_t count = 0;
  for (uint32_t length = 0; length <= longest; ++length) count += index.by_length[length];
  return count;
}

uint32_t IndexSlotsFor(uint32_t count) {
  // More ids than the address space has room for slots of would need 2^32 slots.
  if (count > (uint32_t{1} << 30)) throw std::bad_alloc();
  uint32_t slots = FirstIndexSlots;
  while (slots / 2 < count) slots *= 2;
  return slots;
}

// An index this large is asked to live in huge pages, where the system leaves that to
// each mapping: its slots are reached at random, and with small pages nearly every
// probe and every record of a large index would also miss the address cache.
constexpr size_t HugePageIndexBytes = size_t{4} << 20;
constexpr uintptr_t HugePageBytes = uintptr_t{2} << 20;

void AskForHugePages(void* memory, size_t bytes) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + HugePageBytes - 1) & ~(HugePageBytes - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(HugePageBytes - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint: failure is harmless
}

ThreadObjectIndexSlots* AllocateIndex(uint32_t slots) {
  auto* records = static_cast<ThreadObjectIndexRecord*>(::operator new(IndexBytes(slots)));
  if (IndexBytes(slots) >= HugePageIndexBytes) AskForHugePages(records, IndexBytes(slots));
  auto* made = reinterpret_cast<ThreadObjectIndexSlots*>(records + slots);
  made->mask = slots - 1;
  made->shift = 32 - __builtin_ctz(slots);
  memset(records, 0, size_t{slots} * sizeof(ThreadObjectIndexRecord));
  memset(IndexKeys(made), 0, size_t{slots} * sizeof(uint32_t));
  return made;
}

ThreadObjectIndexSlots* PublishIndex(ThreadObjectIndex& index, ThreadObjectIndexSlots* larger) {
  ThreadObjectIndexSlots* old = index.slots;
  const uint32_t* keys = IndexKeys(old);
  for (uint32_t slot = 0; slot <= old->mask; ++slot) {
    const uint32_t id = keys[slot];
    if (id == EmptyIndexKey) continue;
    const uint32_t to = FindIndexSlot(larger, id);
    IndexKeys(larger)[to] = id;
    IndexRecord(larger, to) = IndexRecord(old, slot);
  }
  SignalFence();
  index.slots = larger;  // one store: a lookup sees the old index or the new one, whole
  SignalFence();
  index.limit = (larger->mask + 1) / 2;
  return old;
}

void FreeIndex(ThreadObjectIndexSlots* slots) {
  if (slots != SharedEmptyIndex()) ::operator delete(IndexAllocation(slots));
}


}  // namespace vexatls
