// SPDX-License-Identifier: MIT
// The per-thread table of thread objects: where each id lives, the operations every
// export works through, and the clean-up passes that drop it, with their budget. The
// table knows nothing of keys or threads: the key makes, finds and releases a thread's
// table, and only the owning thread ever passes it here.
//
// Storage. Ids below the array's capacity live in the array (thread_object_array.h),
// the small dense ids that GetNextId hands out; every other id lives in the index
// (thread_object_index.h). The index never holds an id below the capacity, so an id's
// place is known from its value alone.
//
// Growth. Storing a new id at or above the capacity grows the array to the power of two
// above the id (16 slots at first) when that is at most 64 slots, or when the array would
// then hold at least one object for every four slots (those it holds, the index's ids
// below the new capacity, and the new one); otherwise the id goes to the index. Growth
// moves the index's ids below the new capacity into the array; a replacement is no new
// object and grows nothing; when the larger array cannot be allocated, an id from 64 up
// goes to the index instead. So the array never has more than four slots per object it
// held when it last grew (or 64 slots), and every id below 64 that a thread stores is in
// its array. The array does not shrink until the table is dropped.
//
// Host code. The registry's allocations and frees may run host code (a replaced
// operator new or delete) that calls any export on the same thread. Every allocation
// comes before the decision it serves, and the table is looked at afresh after it;
// every free comes once the table is consistent. So such calls see the table as it is
// between two exports.
#pragma once

#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <stdint.h>

#include "registry/pass_jump_guard.h"
#include "registry/thread_object_array.h"
#include "registry/thread_object_index.h"
#include "registry/thread_object_late_passes.h"
#include "vexatls.h"

namespace vexatls {

// Passes a drop may run: the thread library's bound on key destructor rounds.
constexpr uint32_t ThreadObjectPassBudget = PTHREAD_DESTRUCTOR_ITERATIONS;

// The index's ids that a pass takes, sorted, kept by the table: so that a retry after a
// throwing clean-up (or one that left by longjmp) goes on where the last pass stopped
// instead of sorting the index again.
struct ThreadObjectPassIds {
  uint32_t* ids = nullptr;  // `room` ids, then room for as many to sort them
  uint32_t room = 0;
  uint32_t count = 0;       // ids collected
  uint32_t position = 0;    // those before it are taken, or were gone when reached
  // The index's insertions when they were collected: while it is the same, they are
  // every id of the index that a later pass can take.
  uint64_t insertions = 0;
  bool complete = false;  // they were every id of the index
  bool in_use = false;    // by a pass under way
};

// One thread's table, ordered by unsigned id.
struct ThreadObjectMap {
  ThreadObjectArray array;  // first: the lookup path reads its two first words
  ThreadObjectIndex index;
  ThreadObjectLatePasses late;  // pass numbers of the index's ids stored during a pass
  // Pass numbers: the last pass begun (0 before the first). An object stored while it
  // is p is taken by pass p + 1 and later ones, so what clean-ups store waits for the
  // next pass. The array keeps a pass number per slot; the index only for ids stored
  // while a pass is under way (`late`), as every other id is taken by any pass.
  uint32_t passes = 0;
  uint32_t walkers = 0;  // passes under way; a clean-up can start a nested one
  // Allocations and frees of the table's own under way, whose host code may drop the
  // thread's objects: the table then stays, for the call under way to go on with.
  uint32_t allocating = 0;
  // Passes left to the drop under way. A drop that starts inside a clean-up takes its
  // passes from the same budget, so nesting can neither exceed the bound nor recurse
  // without end.
  uint32_t budget = 0;
  // Times the passes under way were forgotten (ForgetUnfinishedPasses: the table's last
  // drop, at thread end or at the exit step, which may run from a clean-up). A pass that
  // finds it changed when its clean-up returns stops at once; and a table that has
  // forgotten any stays allocated until its last drop frees it.
  uint32_t forgotten = 0;
  // One for each pass that can be under way at once: nested drops share one budget.
  ThreadObjectPassIds pass_ids[ThreadObjectPassBudget];
  // The guard of the one pass under way that keeps one, or null: only compared with what
  // the thread's list holds, never read (the pass's frame may be gone).
  JumpGuard* pass_guard = nullptr;

};

extern ThreadObjectMap NoThreadObjectMap;

// The pass that takes an object stored now.
inline uint32_t PassForNewObject(const ThreadObjectMap* table) { return table->passes + 1; }

// Makes an empty table. Throws std::bad_alloc.
ThreadObjectMap* NewThreadObjectMap();

// The slow path of StoreThreadObject: ids at or above the capacity.
[[gnu::noinline]] void StoreIndexedThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                                                ThreadObjectCleanup cleanup);

// Returns the object stored under `id`, or null.
inline void* LookUpThreadObject(const ThreadObjectMap* table, uint32_t id) {
  if (__builtin_expect(id < table->array.capacity, 1)) return table->array.objects[id];
  return LookUpIndexedObject(table->index.slots, id);
}

// The common store of an id at or above the capacity, with no allocation and no choice to
// make: outside any pass, into an index with room, of an id too large for the array to
// grow to take (the array would hold less than one object for every four slots, as
// CapacityFor decides: the slots it would have are above the id). False, with nothing
// done, for every other case.
inline bool StoreIndexedQuickly(ThreadObjectMap* table, uint32_t id, void* object,
                                ThreadObjectCleanup cleanup) {
  ThreadObjectIndex& index = table->index;
  if (id < AlwaysThreadObjectArraySlots || table->walkers != 0 || index.count >= index.limit) return false;
  if ((uint64_t{table->array.used} + index.count + 1) * 4 > id) return false;
  const uint32_t slot = FindIndexSlot(index.slots, id);
  if (IndexSlotHolds(index.slots, slot, id)) {
    ReplaceIndexedObject(index.slots, slot, object, cleanup);
  } else {
    InsertIndexedObject(index, slot, id, object, cleanup);
  }
  return true;
}

// Stores `object` with `cleanup` under `id`. An object already stored there is replaced
// in place and forgotten: its clean-up is not called, and it keeps its place in a pass
// under way. Throws std::bad_alloc with nothing stored.
inline void StoreThreadObject(ThreadObjectMap* table, uint32_t id, void* object,
                              ThreadObjectCleanup cleanup) {
  ThreadObjectArray& array = table->array;
  if (__builtin_expect(id < array.capacity, 1)) {
    if (ArrayPasses(array)[id] == 0) TakeArraySlot(array, id, PassForNewObject(table));
    SetArraySlot(array, id, object, cleanup);
    return;
  }
  if (StoreIndexedQuickly(table, id, object, cleanup)) return;
  StoreIndexedThreadObject(table, id, object, cleanup);
}

// Takes the object under `id` out of the index, if there, then hands it to its clean-up.
// Out of line, so that a delete from the array keeps its registers.
[[gnu::noinline]] inline void RemoveIndexedObject(ThreadObjectMap* table, uint32_t id) {
  if (id < AlwaysThreadObjectArraySlots) return;  // never in the index
  ThreadObjectIndex& index = table->index;
  if (index.cleared != 0) SettleIndex(index);
  const uint32_t slot = FindIndexSlot(index.slots, id);
  if (!IndexSlotHolds(index.slots, slot, id)) return;
  const IndexedObject taken = TakeIndexedObject(index, slot);
  if (taken.object != nullptr && taken.cleanup != nullptr) taken.cleanup(taken.object);
}

// Takes the object under `id` out of the table, then hands it to its clean-up. The
// table may be gone when this returns (the clean-up may drop it).
inline void RemoveThreadObject(ThreadObjectMap* table, uint32_t id) {
  ThreadObjectArray& array = table->array;
  if (__builtin_expect(id >= array.capacity, 0)) return RemoveIndexedObject(table, id);
  if (ArrayPasses(array)[id] == 0) return;
  void* object = array.objects[id];
  ThreadObjectCleanup cleanup = ArrayCleanups(array)[id];
  ClearArraySlot(array, id);
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

// True when the table holds no entry.
inline bool HoldsNoThreadObjects(const ThreadObjectMap* table) {
  return table->array.used == 0 && table->index.count == 0;
}

// Drops the table's objects: clean-up passes while objects remain and the budget lasts.
// Called outside any pass, it starts a budget of ThreadObjectPassBudget passes;
// called from a clean-up, it goes on with the budget of the drop under way. Returns true
// when the drop left the table empty and nothing else is under way on it, so that the
// caller may release it; objects that clean-ups kept storing past the budget stay
// stored.
bool DropThreadObjects(ThreadObjectMap* table);

// True while a pass, or an allocation or free of the table's own, is under way on it:
// then it must stay allocated.
inline bool IsThreadObjectMapInUse(const ThreadObjectMap* table) {
  return table->walkers != 0 || table->allocating != 0;
}

// Forgets the passes under way, which will not go on (one that does after all stops as
// soon as its clean-up returns). A pass left by a longjmp out of its clean-up needs no
// forgetting: it has ended as if the clean-up had thrown.
void ForgetUnfinishedPasses(ThreadObjectMap* table);

// The last drop of a table: every pass of a fresh budget, whatever drops were left
// unfinished. The caller frees the table afterwards.
void EndThreadObjects(ThreadObjectMap* table);

// Frees the table with whatever it still holds, calling no clean-up.
void ReleaseThreadObjectMap(ThreadObjectMap* table);

}  // namespace vexatls
