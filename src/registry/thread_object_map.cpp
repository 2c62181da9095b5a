// SPDX-License-Identifier: MIT
// The per-thread table: the array and the tree with its cache, growth, clean-up passes
// and their budget.
#include "registry/thread_object_map.h"

#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <stdint.h>  // SIZE_MAX
#include <string.h>  // memcpy, memset

#include <iterator>  // std::next
#include <new>

namespace vexatls {

namespace {

constexpr size_t ArraySlotBytes = sizeof(void*) + sizeof(ThreadObjectCleanup) + sizeof(uint32_t);

// The largest capacity: a power of two whose array the address space can hold, and
// which fits the capacity's 32 bits.
constexpr uint64_t MaxArraySlots =
    SIZE_MAX / ArraySlotBytes >= (uint64_t{1} << 31) ? uint64_t{1} << 31
                                                     : uint64_t{1} << (8 * sizeof(size_t) - 5);

void SignalFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// Marks a pass as under way for as long as it runs, however it is left. While any pass
// is under way on the thread the table stays allocated.
struct PassScope {
  ThreadObjectMap* table;
  explicit PassScope(ThreadObjectMap* t) : table(t) { ++table->walkers; }
  ~PassScope() { --table->walkers; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

using EntryIterator = std::map<uint32_t, ThreadObjectEntry>::iterator;

// Takes a tree entry out, with the cache slot that names it, and returns the entry after
// it. What the entry held is then the caller's, to hand to its clean-up: only now, so
// that the clean-up can neither find the object nor clean it up again. The caller holds
// a ChangeScope.
EntryIterator TakeTreeEntry(ThreadObjectMap* table, EntryIterator entry) {
  ThreadObjectNode*& slot = CacheSlotFor(table, entry->first);
  if (slot == &*entry) slot = nullptr;
  ++table->erasures;
  const EntryIterator next = std::next(entry);
  auto node = table->entries.extract(entry);
  if (table->spare.empty()) table->spare = std::move(node);
  return next;
}

void RunCleanup(void* object, ThreadObjectCleanup cleanup) {
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

// The capacity to grow to for storing `id`, or 0 if the id is to go to the tree.
uint32_t CapacityFor(const ThreadObjectMap* table, uint32_t id) {
  // The smallest power of two above `id`, and at least the first array's size.
  const uint64_t slots = id < FirstThreadObjectArraySlots
                             ? FirstThreadObjectArraySlots
                             : uint64_t{2} << (31 - __builtin_clz(id));
  if (slots > MaxArraySlots) return 0;
  const uint64_t objects = uint64_t{table->dense} + table->entries.size() + 1;
  if (slots > AlwaysThreadObjectArraySlots && objects * 4 < slots) return 0;
  return static_cast<uint32_t>(slots);
}

// Grows the array to `capacity` slots and moves the tree's ids below it there. Throws
// std::bad_alloc before anything has changed.
void GrowArray(ThreadObjectMap* table, uint32_t capacity) {
  const uint32_t old_capacity = table->capacity;
  void** old_objects = table->objects;
  auto** objects = static_cast<void**>(::operator new(capacity * ArraySlotBytes));
  auto* cleanups = reinterpret_cast<ThreadObjectCleanup*>(objects + capacity);
  auto* passes = reinterpret_cast<uint32_t*>(cleanups + capacity);
  const uint32_t added = capacity - old_capacity;
  if (old_capacity != 0) {
    memcpy(objects, old_objects, old_capacity * sizeof(void*));
    memcpy(cleanups, ArrayCleanups(table), old_capacity * sizeof(ThreadObjectCleanup));
    memcpy(passes, ArrayPasses(table), old_capacity * sizeof(uint32_t));
  }
  memset(objects + old_capacity, 0, added * sizeof(void*));
  memset(cleanups + old_capacity, 0, added * sizeof(ThreadObjectCleanup));
  memset(passes + old_capacity, 0, added * sizeof(uint32_t));
  auto& entries = table->entries;
  const auto moved_end = entries.lower_bound(capacity);
  uint32_t moved = 0;
  for (auto it = entries.begin(); it != moved_end; ++it, ++moved) {
    objects[it->first] = it->second.object;
    cleanups[it->first] = it->second.cleanup;
    passes[it->first] = it->second.pass;
  }
  // The new array is complete before the table points to it, and the capacity grows only
  // once it does: at every step, what a lookup reads is in bounds and up to date.
  table->objects = objects;
  SignalFence();
  table->capacity = capacity;
  SignalFence();
  table->dense += moved;
  if (moved != 0) {
    ChangeScope change(table);
    for (auto it = entries.begin(); it != moved_end; ++it) {
      ThreadObjectNode*& slot = CacheSlotFor(table, it->first);
      if (slot == &*it) slot = nullptr;
    }
    table->erasures += moved;
    entries.erase(entries.begin(), moved_end);
  }
  ::operator delete(old_objects);
}

// Tells whether an object of pass number `pass` (0: no object) is taken by pass
// `current`; written to stay right when the pass numbers wrap.
bool TakenBy(uint32_t pass, uint32_t current) {
  return pass != 0 && static_cast<int32_t>(pass - current) <= 0;
}

// Pass numbers are compared within a window of 2^31 passes. An object that outlives
// pass after pass (each retry after a throwing clean-up stopping before it, say) would
// fall out of that window; well before, between two drops, every object is given the
// number of the next pass, which takes them all anyway.
constexpr uint32_t RenumberPassesAt = uint32_t{1} << 30;

void RenumberPasses(ThreadObjectMap* table) {
  uint32_t* passes = ArrayPasses(table);
  for (uint32_t id = 0; id < table->capacity; ++id) {
    if (passes[id] != 0) passes[id] = 1;
  }
  for (auto& entry : table->entries) entry.second.pass = 1;
  table->passes = 0;
}

// Runs one clean-up pass: hands every object stored before the pass began to its
// clean-up, in ascending id order, each after taking it out of the table. Clean-ups may
// store, delete, grow the array and start nested passes; every id below `next` has been
// looked at, and the walk goes on from there.
void RunCleanupPass(ThreadObjectMap* table) {
  if (table->walkers == 0 && table->passes >= RenumberPassesAt) RenumberPasses(table);
  table->passes = table->passes + 1 == 0xFFFFFFFFu ? 0 : table->passes + 1;
  const uint32_t pass = table->passes;
  PassScope scope(table);
  auto& entries = table->entries;
  uint64_t next = table->dense_floor;
  for (;;) {
    // The array, from `next` on. Its pointers are taken again after every clean-up,
    // which may grow it.
    auto id = static_cast<uint32_t>(next);
    while (id < table->capacity) {
      const uint32_t capacity = table->capacity;
      const uint32_t* passes = ArrayPasses(table);
      uint32_t floor = table->dense_floor;
      for (; id < capacity && !TakenBy(passes[id], pass); ++id) {
        // Empty slots at the floor raise it, so that the next pass (a retry after a
        // throwing clean-up, say) starts after them.
        if (passes[id] == 0 && id == floor) ++floor;
      }
      table->dense_floor = floor;
      if (id == capacity) break;
      void* object = table->objects[id];
      ThreadObjectCleanup cleanup = ArrayCleanups(table)[id];
      ClearArraySlot(table, id);
      if (id == floor) table->dense_floor = id + 1;
      ++id;
      RunCleanup(object, cleanup);
    }
    next = id;
    if (next > UINT32_MAX) return;
    auto it = entries.lower_bound(static_cast<uint32_t>(next));
    for (;;) {
      while (it != entries.end() && !TakenBy(it->second.pass, pass)) ++it;
      if (it == entries.end()) return;
      const uint32_t id = it->first;
      const ThreadObjectEntry taken = it->second;
      {
        ChangeScope change(table);
        it = TakeTreeEntry(table, it);
      }
      const uint64_t erasures = table->erasures;
      const uint32_t capacity = table->capacity;
      next = uint64_t{id} + 1;
      RunCleanup(taken.object, taken.cleanup);
      // A clean-up that grew the array moved ids after this one into it: walk on
      // there. One that took entries out may have taken the next one: find the place
      // again. Otherwise the iterator is still valid (insertions leave it so).
      if (table->capacity != capacity) break;
      if (table->erasures != erasures) it = entries.upper_bound(id);
    }
  }
}

// Passes while objects remain and the budget lasts.
void RunCleanupPasses(ThreadObjectMap* table) {
  while (table->budget != 0 && !HoldsNoThreadObjects(table)) {
    --table->budget;
    RunCleanupPass(table);
  }
}

}  // namespace

ThreadObjectMap* CreateThreadObjectMap() {
  const uint32_t key = ObtainThreadObjectKey();
  if (!IsOpenKey(key)) return nullptr;
  if (ThreadObjectMap* table = GetSlotThreadObjectMap(key)) return table;
  auto* table = new ThreadObjectMap;
  if (!AttachThreadObjectMap(key, table)) {
    // A table the slot does not hold could never be found or cleaned up again.
    delete table;
    return nullptr;
  }
  return table;
}

void* LookUpUncachedThreadObject(ThreadObjectMap* table, uint32_t id) {
  // A stored id below this is in the array.
  if (id < AlwaysThreadObjectArraySlots) return nullptr;
  // A signal handler's lookup that interrupted a change of the tree.
  if (table->changing) return nullptr;
  const auto it = table->entries.find(id);
  if (it == table->entries.end()) return nullptr;
  CacheSlotFor(table, id) = &*it;
  return it->second.object;
}

void StoreTreeThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                           ThreadObjectCleanup cleanup) {
  auto& entries = table->entries;
  if (const uint32_t capacity = CapacityFor(table, id)) {
    // Growth is for a new object: one the tree holds already is replaced there.
    const auto found = entries.find(id);
    if (found != entries.end()) {
      found->second.cleanup = cleanup;
      found->second.object = object;
      CacheSlotFor(table, id) = &*found;
      return;
    }
    try {
      GrowArray(table, capacity);
      StoreThreadObject(table, id, object, cleanup);
      return;
    } catch (const std::bad_alloc&) {
      // No room for a larger array: the tree can still take the id, unless it is one
      // that must be in the array.
      if (id < AlwaysThreadObjectArraySlots) throw;
    }
  }
  // A new node is made before the tree is marked as changing: making it may run host
  // code (a replaced operator new) that calls back in.
  auto& node = table->spare;
  if (node.empty()) {
    std::map<uint32_t, ThreadObjectEntry> made;
    node = made.extract(made.emplace(id, ThreadObjectEntry{}).first);
  }
  node.key() = id;
  node.mapped() = ThreadObjectEntry{object, cleanup, PassForNewObject(table)};
  ChangeScope change(table);
  auto result = entries.insert(std::move(node));
  if (!result.inserted) {
    // Stored already: replaced in place, and the object replaced is forgotten.
    result.position->second.cleanup = cleanup;
    result.position->second.object = object;
    node = std::move(result.node);
  }
  // Only now that the tree holds the node may the slot name it.
  CacheSlotFor(table, id) = &*result.position;
}

void RemoveTreeThreadObject(ThreadObjectMap* table, uint32_t id) {
  ThreadObjectEntry taken;
  {
    ChangeScope change(table);
    const auto it = table->entries.find(id);
    if (it == table->entries.end()) return;
    taken = it->second;
    TakeTreeEntry(table, it);
  }
  RunCleanup(taken.object, taken.cleanup);
}

void DropThreadObjects(ThreadObjectMap* table) {
  if (table->walkers == 0) table->budget = PTHREAD_DESTRUCTOR_ITERATIONS;
  RunCleanupPasses(table);
  // Called from a clean-up while a pass is under way: that pass's caller frees the
  // table. Clean-ups that kept storing past the bound: those objects stay stored.
  if (table->walkers != 0 || !HoldsNoThreadObjects(table)) return;
  ReleaseCallingThreadObjectMap(ThreadObjectKey.load(std::memory_order_acquire));
}

void EndThreadObjects(ThreadObjectMap* table) {
  // The thread's own code has finished, so no pass of it is under way any more: one that
  // a clean-up left by longjmp, say, never resumes. The passes start afresh.
  table->walkers = 0;
  table->budget = PTHREAD_DESTRUCTOR_ITERATIONS;
  RunCleanupPasses(table);
}

void ReleaseThreadObjectMap(ThreadObjectMap* table) {
  ::operator delete(table->objects);
  delete table;
}

void ReleaseCallingThreadObjectMap(uint32_t key) {
  if (!IsOpenKey(key)) return;
  ThreadObjectMap* table = GetSlotThreadObjectMap(key);
  if (table == nullptr || table->walkers != 0) return;
  if (!DetachThreadObjectMap(key)) return;
  ReleaseThreadObjectMap(table);
}

}  // namespace vexatls
