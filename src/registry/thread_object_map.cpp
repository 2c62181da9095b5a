// SPDX-License-Identifier: MIT
// The per-thread table: where a new id goes, the growth of the array and the index, and
// freeing a table.
#include "registry/thread_object_map.h"

#include <stdint.h>

#include <new>

namespace vexatls {

namespace {

// Marks an allocation or free of the table's own as under way for as long as it is in
// scope, so that host code run by it cannot have the table released.
struct AllocationScope {
  ThreadObjectMap* table;
  explicit AllocationScope(ThreadObjectMap* t) : table(t) { ++table->allocating; }
  ~AllocationScope() { --table->allocating; }
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;
};

// The capacity to grow the array to for storing the new `id`, or 0 if the id is to go to
// the index.
uint32_t CapacityFor(const ThreadObjectMap* table, uint32_t id) {
  // The smallest power of two above `id`, and at least the first array's size.
  const uint64_t slots = id < FirstThreadObjectArraySlots
                             ? FirstThreadObjectArraySlots
                             : uint64_t{2} << (31 - __builtin_clz(id));
  if (slots > MaxThreadObjectArraySlots()) return 0;
  if (slots <= AlwaysThreadObjectArraySlots) return static_cast<uint32_t>(slots);
  // The objects the array would hold: its own, the index's below the new capacity, and
  // this one. All the table's objects are a bound that is cheaper to take first.
  const uint64_t held = uint64_t{table->array.used} + 1;
  if ((held + table->index.count) * 4 < slots) return 0;
  if ((held + CountIndexedBelow(table->index, slots)) * 4 < slots) return 0;
  return static_cast<uint32_t>(slots);
}

// Grows the array to `capacity` slots and moves the index's ids below it there. Throws
// std::bad_alloc with nothing changed.
void GrowArray(ThreadObjectMap* table, uint32_t capacity) {
  AllocationScope scope(table);
  void** objects = AllocateArray(capacity);
  ThreadObjectArray& array = table->array;
  if (array.capacity >= capacity) {
    // Host code run by the allocation grew the array meanwhile.
    FreeArray(objects);
    return;
  }
  ThreadObjectArray larger = FillLargerArray(array, objects, capacity);
  ThreadObjectIndex& index = table->index;
  if (index.cleared != 0) SettleIndex(index);  // host code run by the allocation dropped objects
  const bool moving = CountIndexedBelow(index, capacity) != 0;
  const uint32_t* keys = IndexKeys(index.slots);
  if (moving) {
    for (uint32_t slot = 0; slot <= index.slots->mask; ++slot) {
      const uint32_t id = keys[slot];
      if (id == EmptyIndexKey || id >= capacity) continue;
      // An id stored before every pass under way has no number: 1 is taken by all of them.
      const uint32_t late = LatePassOf(table->late, id);
      TakeArraySlot(larger, id, late != 0 ? late : 1);
      const ThreadObjectIndexRecord& record = IndexRecord(index.slots, slot);
      SetArraySlot(larger, id, record.object, record.cleanup);
    }
  }
  void** old = PublishArray(array, larger);
  if (moving) {
    // Lookups of the moved ids now go to the array; the index lets them go. Taking one
    // out may shift a later id into its slot, which is looked at again.
    for (uint32_t slot = 0; slot <= index.slots->mask; ++slot) {
      while (keys[slot] != EmptyIndexKey && keys[slot] < capacity) TakeIndexedObject(index, slot);
    }
  }
  FreeArray(old);
}

// Grows the index to leave room for one more id. Throws std::bad_alloc with nothing
// changed.
void GrowIndex(ThreadObjectMap* table) {
  AllocationScope scope(table);
  const uint32_t slots = IndexSlotsFor(table->index.count + 1);
  ThreadObjectIndexSlots* larger = AllocateIndex(slots);
  ThreadObjectIndex& index = table->index;
  if (index.count < index.limit || IndexSlotsFor(index.count + 1) > slots) {
    // Host code run by the allocation made room meanwhile, or stored so much that this
    // is too small: the caller looks again.
    FreeIndex(larger);
    return;
  }
  if (index.cleared != 0) SettleIndex(index);  // host code run by the allocation dropped objects
  FreeIndex(PublishIndex(index, larger));
}

}  // namespace

// Set when the library is loaded, before any initialiser runs: no array, and the shared
// empty index, so that a lookup on a thread without a table misses like any other.
ThreadObjectMap NoThreadObjectMap;

ThreadObjectMap* NewThreadObjectMap() { return new ThreadObjectMap; }

void StoreIndexedThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                              ThreadObjectCleanup cleanup) {
  bool array_refused = false;  // no room for the array that would take the id
  // Each allocation below may run host code that changes the table: after one, the
  // decision is taken again.
  for (;;) {
    if (id < table->array.capacity) return StoreThreadObject(table, id, object, cleanup);
    ThreadObjectIndex& index = table->index;
    if (index.cleared != 0) SettleIndex(index);
    uint32_t slot = 0;
    if (id >= AlwaysThreadObjectArraySlots) {
      slot = FindIndexSlot(index.slots, id);
      if (IndexSlotHolds(index.slots, slot, id)) {
        ReplaceIndexedObject(index.slots, slot, object, cleanup);  // no new object: no growth
        return;
      }
    }
    if (!array_refused) {
      if (const uint32_t capacity = CapacityFor(table, id)) {
        try {
          GrowArray(table, capacity);
        } catch (const std::bad_alloc&) {
          // The index can still take the id, unless it is one that must be in the array.
          if (id < AlwaysThreadObjectArraySlots) throw;
          array_refused = true;
        }
        continue;
      }
    }
    // A new id stored during a pass needs its pass number kept, and room for it first.
    const bool late = table->walkers != 0;
    if (late && !HasRoomForLatePass(table->late)) {
      AllocationScope scope(table);
      GrowLatePasses(table->late);
      continue;
    }
    if (index.count < index.limit) {
      if (late) SetLatePass(table->late, id, PassForNewObject(table));
      InsertIndexedObject(index, slot, id, object, cleanup);
      return;
    }
    GrowIndex(table);
  }
}

void ReleaseThreadObjectMap(ThreadObjectMap* table) {
  FreeArray(table->array.objects);
  FreeIndex(table->index.slots);
  FreeLatePasses(table->late);
  for (ThreadObjectPassIds& kept : table->pass_ids) ::operator delete(kept.ids);
  delete table;
}

}  // namespace vexatls
