// SPDX-License-Identifier: MIT
// The clean-up passes over a table, in ascending id order across the array and the
// index, and the budget of passes that a drop may run.
//
// A pass walks the array by position and the index through its ids sorted. It keeps its
// place as a position in the id space rather than in either store, so clean-ups may
// store, delete and grow the array under it: when a clean-up grows the array, the ids it
// moved out of the index ahead of the pass are met in the array. The index's ids are
// collected when the pass reaches the index: into a buffer of the table's when memory
// allows, otherwise (and for small indexes, always) a chunk at a time on the stack, the
// smallest first, so that running out of memory makes a drop slower, never out of order.
// The table keeps its buffer after the pass: a retry after a throwing clean-up goes on
// from where the pass stopped while nothing new has been put in the index.
#include <stddef.h>
#include <stdint.h>
#include <string.h>  // memcpy

#include <algorithm>
#include <new>

#include "registry/pass_jump_guard.h"
#include "registry/thread_object_map.h"

namespace vexatls {

namespace {

// Pass numbers are compared within a window of 2^31 passes. An object that outlives
// pass after pass (each retry after a throwing clean-up stopping before it, say) would
// fall out of that window; well before, between two drops, every object is given the
// number of the next pass, which takes them all anyway.
constexpr uint32_t RenumberPassesAt = uint32_t{1} << 30;

// Index ids a pass sorts on its stack at a time.
#ifndef VEXATLS_STACK_PASS_IDS
#define VEXATLS_STACK_PASS_IDS 128
#endif
constexpr uint32_t StackPassIds = VEXATLS_STACK_PASS_IDS;

// Below this many ids a comparison sort beats the radix sort's fixed cost.
constexpr uint32_t RadixSortFrom = 512;

// Tells whether an object of pass number `pass` (0: no object) is taken by pass `current`.
bool TakenBy(uint32_t pass, uint32_t current) {
  return pass != 0 && static_cast<int32_t>(pass - current) <= 0;
}
// The same for an id of the index: one without a number was stored before every pass
// under way began.
bool IndexedTakenBy(const ThreadObjectMap* table, uint32_t id, uint32_t current) {
  const uint32_t late = LatePassOf(table->late, id);
  return late == 0 || TakenBy(late, current);
}

// Only between passes, when the index's ids have no numbers.
void RenumberPasses(ThreadObjectMap* table) {
  RenumberArrayPasses(table->array);
  table->passes = 0;
}

void RunCleanup(void* object, ThreadObjectCleanup cleanup) {
  if (object != nullptr && cleanup != nullptr) cleanup(object);
}

struct PassOrder;

// Marks a pass as under way for as long as it runs, however it is left: by return, by
// exception, or by a longjmp out of one of its clean-ups, which the C library reports
// before it jumps (EndPassLeftByJump). While any pass is under way the table stays
// allocated.
//
// One pass under way at a time keeps a guard on the thread's list: the outermost one, or
// the first to begin after it ended. A pass nested in one of its clean-ups may run on
// another stack (a fiber's), and the C library's list, one per thread and ordered as if
// there were one stack, cannot tell a jump on one stack past a guard on another: a
// nested pass's guard could end up neither called nor taken off, in a frame long gone.
// A nested pass left by a longjmp that does not also leave the guarded one goes
// unreported, and so does one still waiting on a fiber when the guarded pass ends: a
// drop that then finds passes under way but none guarded forgets them (one that does go
// on stops when its clean-up returns). The guard is armed before the pass is counted and
// disarmed after it no longer is, so that a jump at any point between either finds it or
// has nothing to undo. Its buffer must lie in the frame on the thread's stack itself,
// since the C library tells by its address which frames a longjmp skips: the pass makes
// it with alloca, which no compiler moves elsewhere (AddressSanitizer puts a frame's own
// locals on a stack of its own when it looks for uses after return).
struct PassScope {
  ThreadObjectMap* table;
  const uint32_t forgotten;  // the table's count when the pass began
  JumpGuard* const guard;
  PassOrder* order = nullptr;  // while there is one
  bool counted = false;
  bool guarded = false;  // its guard is armed
  bool listed = false;   // the guard is on the thread's list, as far as this pass knows
  bool ended = false;
  PassScope(ThreadObjectMap* t, JumpGuard* in_frame);
  ~PassScope() { End(); }
  void End();
  bool IsForgotten() const { return table->forgotten != forgotten; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

// The index's ids that a pass takes, ascending, a chunk at a time: all of them in the
// table's buffer, or the smallest on the stack.
struct PassOrder {
  ThreadObjectMap* table;
  ThreadObjectPassIds* kept = nullptr;  // the table's buffer, while this pass uses it
  uint32_t* ids = nullptr;              // the chunk
  uint32_t count = 0;                   // ids in the chunk
  uint32_t stack_position = 0;
  uint32_t* position = &stack_position;  // the next one to look at
  uint64_t resume = 0;                  // where the next chunk starts
  bool collected = false;               // the chunk is there
  bool last = false;                    // no taken id lies after the chunk
  bool released = false;
  uint32_t stack[StackPassIds];

  PassScope& scope;  // the pass's

  explicit PassOrder(PassScope& s) : table(s.table), scope(s) { scope.order = this; }
  ~PassOrder() {
    Release();
    scope.order = nullptr;
  }
  void Release() {
    if (released) return;
    released = true;
    // Once forgotten, the buffer is no longer this pass's.
    if (kept != nullptr && !scope.IsForgotten()) kept->in_use = false;
  }
  PassOrder(const PassOrder&) = delete;
  PassOrder& operator=(const PassOrder&) = delete;
};

// Called by the C library when a longjmp leaves the pass whose scope this is (a clean-up
// that jumps out, as Lua's errors and libpng's do), before the jump: the pass ends as if
// its clean-up had thrown, so that the next drop starts afresh and a drop nested in a
// clean-up never needs to look at the stack. The frame is still intact then: the jump
// has not happened yet. The C library takes the guard off its list itself.
void EndPassLeftByJump(void* argument) {
  auto* scope = static_cast<PassScope*>(argument);
  scope->listed = false;
  scope->End();
}

PassScope::PassScope(ThreadObjectMap* t, JumpGuard* in_frame)
    : table(t), forgotten(t->forgotten), guard(in_frame) {
  if (table->pass_guard == nullptr) {
    ArmJumpGuard(guard, EndPassLeftByJump, this);
    table->pass_guard = guard;
    guarded = listed = true;
  }
  ++table->walkers;
  counted = true;
}

void PassScope::End() {
  if (ended) return;
  ended = true;
  if (order != nullptr) order->Release();
  if (counted && !IsForgotten() && --table->walkers == 0) {
    ClearLatePasses(table->late);  // the next pass takes every id stored meanwhile
  }
  if (guarded && table->pass_guard == guard) table->pass_guard = nullptr;
  if (listed) DisarmJumpGuard(guard);
}

// Forgets the passes under way when none of them is guarded any more, or the guarded
// one's guard is no longer on the thread's list: a longjmp on another stack took it off
// without a word (it took the pass's frame, on a fiber, for a frame below its own), so
// the C library will not report that pass's end. A pass that does go on stops when its
// clean-up returns.
void ForgetPassesNoLongerGuarded(ThreadObjectMap* table) {
  if (table->pass_guard == nullptr || !IsJumpGuardArmed(table->pass_guard)) ForgetUnfinishedPasses(table);
}

// Sorts `ids` with `scratch`, as long, least significant byte first.
void RadixSort(uint32_t* ids, uint32_t* scratch, uint32_t count) {
  uint32_t* from = ids;
  uint32_t* to = scratch;
  for (uint32_t shift = 0; shift < 32; shift += 8) {
    uint32_t offsets[256] = {};
    for (uint32_t i = 0; i < count; ++i) ++offsets[(from[i] >> shift) & 0xFF];
    if (offsets[(from[0] >> shift) & 0xFF] == count) continue;  // one value in this byte
    uint32_t sum = 0;
    for (uint32_t& offset : offsets) {
      const uint32_t here = offset;
      offset = sum;
      sum += here;
    }
    for (uint32_t i = 0; i < count; ++i) to[offsets[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != ids) memcpy(ids, from, count * sizeof(uint32_t));
}

// Takes one of the table's buffers for this pass, sized for every id of the index, when
// one is free and the index is too large for the stack. False if none is to be had.
bool TakeKeptIds(PassOrder& order) {
  const ThreadObjectIndex& index = order.table->index;
  if (index.count <= StackPassIds) return false;
  ThreadObjectPassIds* free = nullptr;
  for (ThreadObjectPassIds& kept : order.table->pass_ids) {
    if (!kept.in_use) {
      free = &kept;
      break;
    }
  }
  if (free == nullptr) return false;
  ThreadObjectPassIds& kept = *free;
  // Taken before any allocation, whose host code (a replaced operator new) may start a
  // drop of its own.
  kept.in_use = true;
  order.kept = &kept;
  kept.complete = false;
  // A buffer of its own for each collection (the last one's is given back first), sized
  // for every id the index holds now, and as many again to sort them. Host code run by
  // the allocation can only take ids away from this pass (what it stores waits for the
  // next one), so they still fit; the chunk would cope if not.
  uint32_t* old = kept.ids;
  kept.ids = nullptr;
  kept.room = 0;
  ::operator delete(old);
  const uint32_t room = index.count;
  kept.ids = static_cast<uint32_t*>(::operator new(size_t{room} * 2 * sizeof(uint32_t), std::nothrow));
  if (kept.ids == nullptr) {
    kept.in_use = false;
    order.kept = nullptr;
    return false;
  }
  kept.room = room;
  order.position = &kept.position;
  return true;
}

// Collects the smallest ids from `from` up that pass `pass` takes, as many as the chunk
// holds, sorted.
void CollectPassIds(PassOrder& order, uint32_t pass, uint64_t from) {
  ThreadObjectMap* table = order.table;
  if (table->index.cleared != 0) SettleIndex(table->index);  // before a walk of its keys
  order.collected = true;
  order.last = true;
  order.count = 0;
  *order.position = 0;
  if (from > UINT32_MAX) return;
  if (order.kept == nullptr) {
    for (ThreadObjectPassIds& kept : table->pass_ids) {
      if (kept.in_use || !kept.complete || kept.insertions != table->index.insertions) continue;
      // An earlier pass collected every id of the index (one that a throwing clean-up
      // stopped, say), and nothing has been put in since: those it has not reached are
      // still every id there, and this pass goes on where that one stopped.
      kept.in_use = true;
      order.kept = &kept;
      order.position = &kept.position;
      order.ids = kept.ids;
      order.count = kept.count;
      return;
    }
  }
  const bool in_buffer = order.kept != nullptr || TakeKeptIds(order);
  *order.position = 0;
  ThreadObjectPassIds* kept = order.kept;
  uint32_t* ids = in_buffer ? kept->ids : order.stack;
  const uint32_t room = in_buffer ? kept->room : StackPassIds;
  const ThreadObjectIndexSlots* slots = table->index.slots;
  const uint32_t* keys = IndexKeys(slots);
  uint32_t count = 0;
  bool heaped = false;   // the chunk is full, kept as a max-heap of the smallest ids seen
  bool passed = false;   // an id of the index was left out: below `from`, or for a later pass
  for (uint32_t slot = 0; slot <= slots->mask; ++slot) {
    const uint32_t id = keys[slot];
    if (id == EmptyIndexKey) continue;
    if (id < from || !IndexedTakenBy(table, id, pass)) {
      passed = true;
      continue;
    }
    if (count < room) {
      ids[count++] = id;
      continue;
    }
    if (!heaped) {
      std::make_heap(ids, ids + count);
      heaped = true;
    }
    if (id < ids[0]) {
      std::pop_heap(ids, ids + count);
      ids[count - 1] = id;
      std::push_heap(ids, ids + count);
    }
  }
  if (heaped) {
    std::sort_heap(ids, ids + count);
  } else if (in_buffer && count >= RadixSortFrom) {
    RadixSort(ids, ids + room, count);
  } else {
    std::sort(ids, ids + count);
  }
  order.ids = ids;
  order.count = count;
  order.last = !heaped;
  order.resume = heaped ? uint64_t{ids[count - 1]} + 1 : 0;
  if (in_buffer) {
    kept->count = count;
    // A later pass may go on from where this one stops only if these are all the ids.
    kept->complete = !heaped && !passed;
    kept->insertions = table->index.insertions;
  }
}

// Ids ahead of the one a pass takes whose slots it asks the memory for: sorted, the ids
// lie all over a large index, and each would otherwise wait for its key and its record.
constexpr uint32_t PrefetchedPassIds = 32;

void Prefetch(const void* address) {
#if defined(__i386__) || defined(__x86_64__)
  // GCC 12 at -O2 drops __builtin_prefetch here (both calls, without a trace).
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

void PrefetchIndexSlot(const ThreadObjectIndexSlots* slots, uint32_t id) {
  const uint32_t home = HomeIndexSlot(slots, id);
  Prefetch(&IndexKeys(slots)[home]);
  Prefetch(&IndexRecord(slots, home));
}

// Finds the smallest id from `next` up that pass `pass` takes, and its slot, if any.
bool FindNextIndexedSlot(PassOrder& order, uint32_t pass, uint64_t next, uint32_t* found, uint32_t* found_id) {
  for (;;) {
    if (!order.collected) CollectPassIds(order, pass, next);
    const ThreadObjectIndexSlots* slots = order.table->index.slots;
    while (*order.position < order.count) {
      if (*order.position + PrefetchedPassIds < order.count) {
        PrefetchIndexSlot(slots, order.ids[*order.position + PrefetchedPassIds]);
      }
      const uint32_t id = order.ids[*order.position];
      if (id >= next) {
        // Clean-ups may have deleted it, or stored it anew for a later pass, meanwhile.
        const uint32_t slot = FindIndexSlot(slots, id);
        if (IndexSlotHolds(slots, slot, id)) {
          if (IndexedTakenBy(order.table, id, pass)) {
            *found = slot;
            *found_id = id;
            ++*order.position;
            return true;
          }
          // Left for a later pass (this one may be older than the ids' collector, a drop
          // that a clean-up of this pass called): the ids before the position are then
          // not all gone, and no pass may go on from there.
          if (order.kept != nullptr) order.kept->complete = false;
        }
      }
      ++*order.position;
    }
    if (order.last) return false;
    next = std::max(next, order.resume);
    order.collected = false;
  }
}

// Settles the index when a pass ends, however it is left by return or exception: the
// pass takes the index's objects by clearing their slots, which shifts no other entry, and
// leaves the keys for one reset at the end (a pass left by longjmp leaves them for the
// next change of the index to settle).
struct SettleWhenDone {
  ThreadObjectIndex& index;
  ~SettleWhenDone() {
    if (index.cleared != 0) SettleIndex(index);
  }
};

// Runs one clean-up pass: hands every object stored before the pass began to its
// clean-up, in ascending id order, each after taking it out of the table. Every id below
// `next` has been looked at, and the walk goes on from there.
void RunCleanupPass(ThreadObjectMap* table) {
  if (table->walkers == 0 && table->passes >= RenumberPassesAt) RenumberPasses(table);
  const uint32_t pass = ++table->passes;
  PassScope scope(table, static_cast<JumpGuard*>(__builtin_alloca(sizeof(JumpGuard))));
  SettleWhenDone settle{table->index};
  PassOrder order(scope);
  ThreadObjectArray& array = table->array;
  uint64_t next = array.floor;
  for (;;) {
    // The array, from `next` on. Its pointers are taken again after every clean-up,
    // which may grow it.
    if (next > UINT32_MAX) return;  // the clean-up of id 0xFFFFFFFF grew the array
    auto id = static_cast<uint32_t>(next);
    while (id < array.capacity) {
      const uint32_t capacity = array.capacity;
      const uint32_t* passes = ArrayPasses(array);
      uint32_t floor = array.floor;
      for (; id < capacity && !TakenBy(passes[id], pass); ++id) {
        // Empty slots at the floor raise it, so that the next pass (a retry after a
        // throwing clean-up, say) starts after them.
        if (passes[id] == 0 && id == floor) ++floor;
      }
      array.floor = floor;
      if (id == capacity) break;
      void* object = array.objects[id];
      ThreadObjectCleanup cleanup = ArrayCleanups(array)[id];
      ClearArraySlot(array, id);
      if (id == floor) array.floor = id + 1;
      ++id;
      RunCleanup(object, cleanup);
      if (scope.IsForgotten()) return;  // the table's last drop took over (exit in a clean-up)
    }
    next = id;
    // The index, from `next` on.
    for (;;) {
      uint32_t slot, taken_id;
      if (!FindNextIndexedSlot(order, pass, next, &slot, &taken_id)) return;
      // The id from the sorted ids rather than from the key: nothing then waits on the
      // key's memory but the probe.
      const IndexedObject taken = ClearIndexedObject(table->index, slot, taken_id);
      next = uint64_t{taken_id} + 1;
      const uint32_t capacity = array.capacity;
      RunCleanup(taken.object, taken.cleanup);
      if (scope.IsForgotten()) return;
      // A clean-up that grew the array moved ids after this one into it: walk on there.
      if (array.capacity != capacity) break;
    }
  }
}

// Passes while objects remain and the budget lasts.
void RunCleanupPasses(ThreadObjectMap* table) {
  const uint32_t forgotten = table->forgotten;
  while (table->budget != 0 && !HoldsNoThreadObjects(table) && table->forgotten == forgotten) {
    --table->budget;
    RunCleanupPass(table);
  }
}

}  // namespace

bool DropThreadObjects(ThreadObjectMap* table) {
  if (table->walkers != 0) ForgetPassesNoLongerGuarded(table);
  if (table->walkers == 0) table->budget = ThreadObjectPassBudget;
  RunCleanupPasses(table);
  // Called from a clean-up while a pass is under way: that pass's caller releases the
  // table. Clean-ups that kept storing past the bound: those objects stay stored.
  return !IsThreadObjectMapInUse(table) && HoldsNoThreadObjects(table) && table->forgotten == 0;
}

void ForgetUnfinishedPasses(ThreadObjectMap* table) {
  if (table->walkers != 0) ++table->forgotten;
  table->walkers = 0;
  // The next pass keeps a guard of its own; a forgotten one that goes on takes its own
  // off when it ends.
  table->pass_guard = nullptr;
  ClearLatePasses(table->late);
  // Where each pass stopped stays right for the next one.
  for (ThreadObjectPassIds& kept : table->pass_ids) kept.in_use = false;
}

void EndThreadObjects(ThreadObjectMap* table) {
  ForgetUnfinishedPasses(table);
  table->budget = ThreadObjectPassBudget;
  RunCleanupPasses(table);
}

}  // namespace vexatls
