// SPDX-License-Identifier: MIT
// The per-thread table of thread objects: its storage, its lookup cache, and the
// clean-up passes that drop it, with their budget. Every export works through the
// operations below; only the calling thread ever reaches its table.
//
// Storage. Ids below the table's capacity live in an array indexed by id, the small
// dense ids that GetNextId hands out; every other id lives in an ordered tree with a
// small cache in front of it. The tree never holds an id below the capacity, so an id's
// place is known from its value alone, and ascending id order is the array's order
// followed by the tree's.
//
// Growth. Storing an id at or above the capacity grows the array to the power of two
// above the id (16 slots at first) when that is at most 64 slots, or when the table then
// holds at least one object for every four slots; otherwise the id goes to the tree.
// Growth moves the tree's ids below the new capacity into the array; a replacement is no
// new object and grows nothing; when the larger array cannot be allocated, an id from 64
// up goes to the tree instead. So the array never has more than four slots per object
// the table held when it last grew (or 64 slots), and every id below 64 that a thread
// stores is in its array. The array does not shrink until the table is dropped.
//
// Signal handlers. A lookup of an id below the capacity reads the array and writes
// nothing. Every step that changes the array keeps it readable at each instruction: a
// slot's object is written last and cleared first; a grown array is complete before the
// table points to it, and the capacity grows only after. Every change of the tree, with the
// emptying of the cache slots it needs, runs with `changing` set; an uncached lookup that
// finds it set can only be a signal handler's that interrupted one, and it answers null
// without reading the tree or writing the cache. (Only lookups may come from a handler,
// and a handler runs to its end before the code it interrupted goes on, so nothing else
// needs guarding.) A cache slot is one pointer, to a node that stays in the tree while
// the slot names it, so a cached lookup needs no mark, and a lookup fills a slot with one
// store. Nodes are made before the mark is set, so that host code run by the allocation
// (a replaced operator new) that looks objects up is answered as usual.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>

#include "registry/thread_object_key.h"
#include "vexatls.h"

namespace vexatls {

// One object stored in the tree.
struct ThreadObjectEntry {
  void* object;                 // the host's value; never dereferenced
  ThreadObjectCleanup cleanup;  // may be null
  uint32_t pass;                // the pass that takes it (ThreadObjectMap::passes)
};

// A node of the tree: the id and what is stored under it.
using ThreadObjectNode = std::pair<const uint32_t, ThreadObjectEntry>;

// Slots of the tree's cache, indexed by the low bits of the id. A power of two.
constexpr uint32_t ThreadObjectCacheSlots = 32;

// Array slots of a table's first array, and the capacity up to which the array always
// grows to take an id.
constexpr uint32_t FirstThreadObjectArraySlots = 16;
constexpr uint32_t AlwaysThreadObjectArraySlots = 64;

// One thread's table, ordered by unsigned id.
struct ThreadObjectMap {
  // The array: `capacity` objects, then `capacity` clean-ups, then `capacity` pass
  // numbers, in one allocation. A slot is in use when its pass number is not 0.
  void** objects = nullptr;
  uint32_t capacity = 0;
  uint32_t dense = 0;  // array slots in use
  uint32_t dense_floor = 0;  // every array slot below it is empty: where passes start
  // The tree's cache: each slot names a node of an id with the slot's low bits, or is
  // null. A slot is emptied before the node it names leaves the tree. One pointer, so
  // that a signal handler's lookup never sees half of a slot written.
  ThreadObjectNode* cache[ThreadObjectCacheSlots] = {};
  std::map<uint32_t, ThreadObjectEntry> entries;  // ids from `capacity` up
  // A node taken out of the tree, kept for the next one stored there: a store then
  // allocates nothing, and a delete frees nothing.
  std::map<uint32_t, ThreadObjectEntry>::node_type spare;
  uint64_t erasures = 0;  // tree entries taken out so far; a pass re-finds its place on change
  // Pass numbers: the last pass begun (0 before the first). An object stored while it
  // is p is taken by pass p + 1 and later ones, so what clean-ups store waits for the
  // next pass. Never 0xFFFFFFFF, so that an object's pass number is never 0.
  uint32_t passes = 0;
  uint32_t walkers = 0;  // passes under way; a clean-up can start a nested one
  // Passes left to the drop under way. A drop that starts inside a clean-up takes its
  // passes from the same budget, so nesting can neither exceed the bound nor recurse
  // without end.
  uint32_t budget = 0;
  bool changing = false;  // the tree is being changed (ChangeScope)
};

inline ThreadObjectCleanup* ArrayCleanups(const ThreadObjectMap* table) {
  return reinterpret_cast<ThreadObjectCleanup*>(table->objects + table->capacity);
}
inline uint32_t* ArrayPasses(const ThreadObjectMap* table) {
  return reinterpret_cast<uint32_t*>(ArrayCleanups(table) + table->capacity);
}

// The pass that takes an object stored now.
inline uint32_t PassForNewObject(const ThreadObjectMap* table) { return table->passes + 1; }

// The slow path of GetThreadObjectMap: publishes the key if there is none yet, then
// makes the calling thread's table if it has none. Null when either cannot be done, or
// when the key has been closed.
[[gnu::cold]] ThreadObjectMap* CreateThreadObjectMap();

// Returns the calling thread's table, creating the key and the table when missing.
// Returns null when no key can be created, the new table cannot be stored, or the key
// has been closed. After the first call on a thread this is one thread-local load.
// Callers test the shutdown flag first: after shutdown the pointer must not be used.
inline ThreadObjectMap* GetThreadObjectMap() {
  if (ThreadObjectMap* table = CurrentThreadObjectMap) return table;
  return CreateThreadObjectMap();
}

// The cache slot that `id` maps to.
inline ThreadObjectNode*& CacheSlotFor(ThreadObjectMap* table, uint32_t id) {
  return table->cache[id & (ThreadObjectCacheSlots - 1)];
}

// The node the cache names for `id`, or null.
inline ThreadObjectNode* CachedNode(ThreadObjectMap* table, uint32_t id) {
  ThreadObjectNode* node = CacheSlotFor(table, id);
  return node != nullptr && node->first == id ? node : nullptr;
}

// Marks the tree as being changed for as long as it is in scope. Held only around the
// registry's own work on the tree: the one piece of host code that can run under it is
// a replaced operator delete freeing a node.
struct ChangeScope {
  ThreadObjectMap* table;
  explicit ChangeScope(ThreadObjectMap* t) : table(t) {
    table->changing = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~ChangeScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    table->changing = false;
  }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
};

// The slow paths of the operations below, out of line so that their fast paths need no
// registers saved.
[[gnu::noinline]] void* LookUpUncachedThreadObject(ThreadObjectMap* table, uint32_t id);
[[gnu::noinline]] void StoreTreeThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                                             ThreadObjectCleanup cleanup);
[[gnu::noinline]] void RemoveTreeThreadObject(ThreadObjectMap* table, uint32_t id);

// Returns the object stored under `id`, or null.
inline void* LookUpThreadObject(ThreadObjectMap* table, uint32_t id) {
  if (__builtin_expect(id < table->capacity, 1)) return table->objects[id];
  if (ThreadObjectNode* node = CachedNode(table, id)) return node->second.object;
  return LookUpUncachedThreadObject(table, id);
}

// Stores `object` with `cleanup` under `id`. An object already stored there is replaced
// in place and forgotten: its clean-up is not called, and it keeps its place in a pass
// under way. Throws std::bad_alloc with nothing stored.
inline void StoreThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                              ThreadObjectCleanup cleanup) {
  if (__builtin_expect(id < table->capacity, 1)) {
    uint32_t& pass = ArrayPasses(table)[id];
    if (pass == 0) {
      pass = PassForNewObject(table);
      ++table->dense;
      if (id < table->dense_floor) table->dense_floor = id;
    }
    ArrayCleanups(table)[id] = cleanup;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    table->objects[id] = object;
    return;
  }
  if (ThreadObjectNode* node = CachedNode(table, id)) {
    node->second.cleanup = cleanup;
    node->second.object = object;
    return;
  }
  StoreTreeThreadObject(table, id, object, cleanup);
}

// Empties array slot `id`, its object first, so that a lookup never sees the object
// without its slot in use.
inline void ClearArraySlot(ThreadObjectMap* table, uint32_t id) {
  table->objects[id] = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ArrayCleanups(table)[id] = nullptr;
  ArrayPasses(table)[id] = 0;
  --table->dense;
}

// Takes the object under `id` out of the table, then hands it to its clean-up. The
// table may be gone when this returns (the clean-up may drop it).
inline void RemoveThreadObject(ThreadObjectMap* table, uint32_t id) {
  if (__builtin_expect(id >= table->capacity, 0)) return RemoveTreeThreadObject(table, id);
  if (ArrayPasses(table)[id] == 0) return;
  void* object = table->objects[id];
  ThreadObjectCleanup cleanup = ArrayCleanups(table)[id];
  ClearArraySlot(table, id);
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

// True when the table holds no entry.
inline bool HoldsNoThreadObjects(const ThreadObjectMap* table) {
  return table->dense == 0 && table->entries.empty();
}

// Drops the calling thread's objects: clean-up passes while objects remain and the
// budget lasts. Called outside any pass, it starts a budget of
// PTHREAD_DESTRUCTOR_ITERATIONS passes; called from a clean-up, it goes on with the
// budget of the drop under way. Once the outermost drop leaves the table empty, the
// table goes and the thread's slot is emptied; objects that clean-ups kept storing past
// the budget stay stored.
void DropThreadObjects(ThreadObjectMap* table);

// The drop at the thread's end: every pass of a fresh budget, whatever drops the
// thread's code left unfinished. The caller frees the table afterwards.
void EndThreadObjects(ThreadObjectMap* table);

// Frees the table with whatever it still holds, calling no clean-up.
void ReleaseThreadObjectMap(ThreadObjectMap* table);

// Empties the calling thread's slot under `key` and frees its table, calling no
// clean-up; does nothing while a pass on that table is under way on this thread, or when
// `key` is not open.
void ReleaseCallingThreadObjectMap(uint32_t key);

}  // namespace vexatls
