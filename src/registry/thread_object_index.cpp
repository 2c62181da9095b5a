// SPDX-License-Identifier: MIT
// The index of a table: probing, insertion, deletion by backward shift, growth.
#include "registry/thread_object_index.h"

#include <stddef.h>
#include <string.h>  // memset

#include <atomic>
#include <new>

namespace vexatls {

namespace {

void SignalFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

constexpr uint32_t FirstIndexSlots = 8;

// The index of a table that has none: two empty slots, never written (a store grows the
// index first, since its limit is 0). Laid out as an allocation of two slots is.
struct EmptyIndexLayout {
  ThreadObjectIndexSlots header{1, 31};
  uint32_t keys[2] = {EmptyIndexKey, EmptyIndexKey};
  ThreadObjectIndexRecord records[2] = {};
};
const EmptyIndexLayout EmptyIndex;
static_assert(offsetof(EmptyIndexLayout, keys) == sizeof(ThreadObjectIndexSlots), "keys follow the header");
static_assert(offsetof(EmptyIndexLayout, records) == sizeof(ThreadObjectIndexSlots) + 2 * sizeof(uint32_t),
              "records follow the keys");

ThreadObjectIndexSlots* SharedEmptyIndex() {
  return const_cast<ThreadObjectIndexSlots*>(&EmptyIndex.header);
}

size_t IndexBytes(uint32_t slots) {
  return sizeof(ThreadObjectIndexSlots) +
         size_t{slots} * (sizeof(uint32_t) + sizeof(ThreadObjectIndexRecord));
}

uint32_t BitLength(uint32_t id) { return id == 0 ? 0 : 32 - __builtin_clz(id); }

}  // namespace

ThreadObjectIndex::ThreadObjectIndex() : slots(SharedEmptyIndex()) {}

void* LookUpIndexedObject(const ThreadObjectIndexSlots* slots, uint32_t id) {
  const uint32_t* keys = IndexKeys(slots);
  const uint32_t mask = slots->mask;
  uint32_t slot = HomeIndexSlot(slots, id);
  for (;;) {
    const uint32_t key = keys[slot];
    if (key == id) return IndexRecords(slots)[slot].object;
    if (key == EmptyIndexKey) return nullptr;
    slot = (slot + 1) & mask;
  }
}

uint32_t FindIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id) {
  const uint32_t* keys = IndexKeys(slots);
  uint32_t slot = HomeIndexSlot(slots, id);
  while (keys[slot] != id && keys[slot] != EmptyIndexKey) slot = (slot + 1) & slots->mask;
  return slot;
}

void ReplaceIndexedObject(ThreadObjectIndexSlots* slots, uint32_t slot, void* object,
                          ThreadObjectCleanup cleanup) {
  ThreadObjectIndexRecord& record = IndexRecords(slots)[slot];
  record.cleanup = cleanup;
  SignalFence();
  record.object = object;
}

void InsertIndexedObject(ThreadObjectIndex& index, uint32_t slot, uint32_t id, void* object,
                         ThreadObjectCleanup cleanup) {
  ThreadObjectIndexSlots* slots = index.slots;
  ThreadObjectIndexRecord& record = IndexRecords(slots)[slot];
  record.cleanup = cleanup;
  SignalFence();
  IndexKeys(slots)[slot] = id;
  SignalFence();
  record.object = object;
  ++index.count;
  ++index.by_length[BitLength(id)];
  ++index.insertions;
}

IndexedObject TakeIndexedObject(ThreadObjectIndex& index, uint32_t slot) {
  ThreadObjectIndexSlots* slots = index.slots;
  uint32_t* keys = IndexKeys(slots);
  ThreadObjectIndexRecord* records = IndexRecords(slots);
  const IndexedObject taken{records[slot].object, records[slot].cleanup};
  --index.count;
  --index.by_length[BitLength(keys[slot])];
  records[slot].object = nullptr;
  SignalFence();
  // Every entry after the hole, up to the next empty slot, whose probe passes the hole
  // moves back into it, leaving a new hole where it was.
  const uint32_t mask = slots->mask;
  uint32_t hole = slot;
  for (uint32_t next = (slot + 1) & mask;; next = (next + 1) & mask) {
    const uint32_t key = keys[next];
    if (key == EmptyIndexKey) break;
    const uint32_t home = HomeIndexSlot(slots, key);
    if (((next - home) & mask) < ((next - hole) & mask)) continue;  // home lies after the hole
    keys[hole] = key;
    records[hole].cleanup = records[next].cleanup;
    SignalFence();
    records[hole].object = records[next].object;
    SignalFence();
    records[next].object = nullptr;
    SignalFence();
    hole = next;
  }
  keys[hole] = EmptyIndexKey;
  records[hole].cleanup = nullptr;
  return taken;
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

ThreadObjectIndexSlots* AllocateIndex(uint32_t slots) {
  auto* made = static_cast<ThreadObjectIndexSlots*>(::operator new(IndexBytes(slots)));
  made->mask = slots - 1;
  made->shift = 32 - __builtin_ctz(slots);
  memset(IndexKeys(made), 0, IndexBytes(slots) - sizeof(ThreadObjectIndexSlots));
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
    IndexRecords(larger)[to] = IndexRecords(old)[slot];
  }
  SignalFence();
  index.slots = larger;  // one store: a lookup sees the old index or the new one, whole
  SignalFence();
  index.limit = (larger->mask + 1) / 2;
  return old;
}

void FreeIndex(ThreadObjectIndexSlots* slots) {
  if (slots != SharedEmptyIndex()) ::operator delete(slots);
}


}  // namespace vexatls
