// SPDX-License-Identifier: MIT
// A host whose allocator calls into the registry: the program replaces operator new and
// operator delete with ones that count what is live and, when a thread asks, run a hook
// first, as a tracking or pooling allocator that keeps its per-thread state in the
// registry does. Every call the hook makes must behave as it would anywhere else, and
// nothing the registry allocates may be lost.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <stdint.h>  // SIZE_MAX

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/trace.h"
#include "vexatls.h"

namespace {

std::atomic<long> Live{0};  // allocations not yet freed, over the whole process

using Hook = void (*)();
thread_local Hook NewHook = nullptr;     // run by each allocation of this thread
thread_local Hook DeleteHook = nullptr;  // run by each free of this thread
thread_local bool InHook = false;        // the hook's own allocations run no hook
thread_local long FailAt = 0;  // the allocation that fails, counting from 1; -1: all; 0: none
thread_local long Allocations = 0;
thread_local long LargeAllocations = 0;  // of at least LargeAllocation bytes
thread_local std::size_t LargeAllocation = SIZE_MAX;

void RunHook(Hook hook) {
  if (hook == nullptr || InHook) return;
  InHook = true;
  hook();
  InHook = false;
}

void* Allocate(std::size_t size) {
  RunHook(NewHook);
  if (FailAt < 0 || (FailAt != 0 && ++Allocations == FailAt)) {
    if (FailAt > 0) FailAt = 0;
    throw std::bad_alloc();
  }
  if (size >= LargeAllocation) ++LargeAllocations;
  using New = void* (*)(std::size_t);
  static const New next =
      reinterpret_cast<New>(dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"));
  void* memory = next(size);
  ++Live;
  return memory;
}

void Free(void* memory) {
  if (memory == nullptr) return;
  RunHook(DeleteHook);
  --Live;
  using Delete = void (*)(void*);
  static const Delete next = reinterpret_cast<Delete>(dlsym(RTLD_NEXT, "_ZdlPv"));
  next(memory);
}

}  // namespace

// Replaced for the whole process, the library's allocations included. The nothrow and
// sized forms are replaced too, so that a sanitizer's own forms do not bypass these.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }

namespace {

using vexatls_test::CleanupEvent;
using vexatls_test::ExpectedCleanups;
using vexatls_test::RecordCleanup;
using vexatls_test::TakeCleanups;
using vexatls_test::TestObject;

// The host allocator's per-thread state, stored far above the ids below, so that it
// lives in the index and is the last one a drop takes.
constexpr uint32_t kArenaId = 0xFFFFFFF0u;
thread_local int Arena;
thread_local long Lookups = 0;
thread_local long Misses = 0;

void LookUpArena() {
  ++Lookups;
  if (FindThreadObject(kArenaId) != &Arena) ++Misses;
}

// The calling thread's hook in operator new or in operator delete. (A case names the
// hook, not its address: each thread has its own.)
Hook& HookIn(bool in_new) { return in_new ? NewHook : DeleteHook; }

void Store(TestObject& object) { ASSERT_EQ(AddThreadObject(object.id, &object, RecordCleanup), 1); }

std::vector<TestObject*> Pointers(std::vector<TestObject>& objects) {
  std::vector<TestObject*> pointers;
  for (TestObject& object : objects) pointers.push_back(&object);
  return pointers;
}

// Runs `body` on a thread of its own; returns how many allocations it left live.
template <class Body>
long LiveAfterThread(Body body) {
  const long before = Live.load();
  std::thread(body).join();
  return Live.load() - before;
}

// A lookup from a free that the table makes while it grows its index, moves ids from
// the index into a grown array, and deletes ids, finds what is stored all along.
TEST(AllocatorLookingUp, FreesMadeByTheTableFindWhatIsStoredAllAlong) {
  std::thread([] {
    static int object;
    ASSERT_EQ(AddThreadObject(kArenaId, &Arena, nullptr), 1);
    DeleteHook = LookUpArena;
    for (uint32_t i = 0; i < 2000; ++i) AddThreadObject(0x10000000u + i * 7919, &object, nullptr);
    for (uint32_t id = 100; id < 120; ++id) AddThreadObject(id, &object, nullptr);  // to the index
    for (uint32_t id = 0; id < 64; ++id) AddThreadObject(id, &object, nullptr);     // the array grows over them
    for (uint32_t i = 0; i < 2000; i += 2) DeleteThreadObject(0x10000000u + i * 7919);
    DeleteHook = nullptr;
    EXPECT_GT(Lookups, 10);
    EXPECT_EQ(Misses, 0) << "of " << Lookups << " lookups";
    for (uint32_t id = 100; id < 120; ++id) EXPECT_EQ(FindThreadObject(id), &object);
    EXPECT_EQ(FindThreadObject(kArenaId), &Arena);
  }).join();
}

// Lookups from operator new while a thread's first table is made, and from operator
// delete while an ending thread's table is freed: every table made is freed.
TEST(AllocatorLookingUp, EveryTableMadeIsFreedByTheThreadsEnd) {
  for (const bool in_new : {true, false}) {
    for (int round = 0; round < 3; ++round) {  // the first may set up what the C library keeps
      const long left = LiveAfterThread([&] {
        HookIn(in_new) = LookUpArena;
        static int objects[10];
        for (uint32_t i = 0; i < 10; ++i) {
          ASSERT_EQ(AddThreadObject(i, &objects[i], nullptr), 1);
          ASSERT_EQ(AddThreadObject(0x20000000u + i, &objects[i], nullptr), 1);
        }
        ASSERT_EQ(AddThreadObject(kArenaId, &Arena, nullptr), 1);
        EXPECT_EQ(FindThreadObject(0x20000003u), &objects[3]);
      });
      if (round != 0) {
        EXPECT_EQ(left, 0) << "allocations a thread left, hook in operator " << (in_new ? "new" : "delete");
      }
    }
  }
}

// A store from operator new while the array grows, which grows it again.
TEST(AllocatorStoring, AStoreWhileTheArrayGrowsIsKeptAndTheArrayFreedOnce) {
  static std::vector<TestObject> objects;
  objects.reserve(20);
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    for (uint32_t id = 0; id < 16; ++id) Store(objects.emplace_back(id));
    objects.emplace_back(20);  // grows the array to 32 slots
    objects.emplace_back(40);  // grows it to 64
    NewHook = [] {
      NewHook = nullptr;
      Store(objects[17]);
    };
    Store(objects[16]);
    NewHook = nullptr;
    EXPECT_EQ(FindThreadObject(20), &objects[16]);
    EXPECT_EQ(FindThreadObject(40), &objects[17]);
    FreeThreadObjects();
  }).join();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups(Pointers(objects), worker));
}

// A store from operator new while the index grows for an id, which grows the array past
// that id: the id is stored where lookups and drops look for it.
TEST(AllocatorStoring, AStoreThatGrowsTheArrayPastTheIdBeingStoredKeepsItFound) {
  static std::vector<TestObject> objects;
  objects.reserve(128);
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    for (uint32_t id = 0; id < 128; ++id) objects.emplace_back(id);
    for (uint32_t id = 0; id < 4; ++id) Store(objects[id]);
    NewHook = [] {  // the first allocation: the index for id 100
      NewHook = nullptr;
      for (uint32_t id = 4; id < 128; ++id) {
        if (id != 100) Store(objects[id]);
      }
    };
    Store(objects[100]);
    NewHook = nullptr;
    EXPECT_EQ(FindThreadObject(100), &objects[100]);
    FreeThreadObjects();
  }).join();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups(Pointers(objects), worker));
}

// A store from operator new while the index grows from 8 slots to 16 that stores 12 more
// ids, so that 16 slots no longer leave room once they are allocated: the store must look
// again rather than make the too small index the table's. (In a child with a deadline: an
// index with every slot full would have the store probe forever.)
uint32_t IndexId(uint32_t k) { return 0x30000000u + k * 0x10001u; }
int IndexObjects[17];

TEST(AllocatorStoring, AStoreThatOutgrowsTheIndexBeingAllocatedEnds) {
  const auto result = vexatls_test::RunInChild(
      [] {
        // 4 ids: the index's first 8 slots are full.
        for (uint32_t k = 0; k < 4; ++k) AddThreadObject(IndexId(k), &IndexObjects[k], nullptr);
        NewHook = [] {  // the first allocation: the index of 16 slots for the fifth id
          NewHook = nullptr;
          for (uint32_t k = 5; k < 17; ++k) AddThreadObject(IndexId(k), &IndexObjects[k], nullptr);
        };
        AddThreadObject(IndexId(4), &IndexObjects[4], nullptr);
        NewHook = nullptr;
        int found = 0;
        for (uint32_t k = 0; k < 17; ++k) found += FindThreadObject(IndexId(k)) == &IndexObjects[k];
        vexatls_test::EmitLine("found " + std::to_string(found) + " of 17");
      },
      std::chrono::seconds(30));
  EXPECT_EQ(vexatls_test::DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output, "found 17 of 17\n");
}

// A drop from operator new or operator delete while the table grows: the objects go, and
// the store under way goes on with the table.
TEST(AllocatorDropping, ADropWhileTheTableGrowsCleansUpAndTheStoreGoesOn) {
  struct Case {
    const char* name;
    bool in_new;
    uint32_t first_id;  // ids from here: the array, or the index
  };
  for (const Case& c : {Case{"new, array", true, 0}, Case{"delete, array", false, 0},
                        Case{"new, index", true, 0x30000000u},
                        Case{"delete, index", false, 0x30000000u}}) {
    std::vector<TestObject> objects;
    objects.reserve(17);
    std::thread::id worker;
    std::thread([&] {
      worker = std::this_thread::get_id();
      for (uint32_t k = 0; k < 16; ++k) Store(objects.emplace_back(c.first_id + k));
      HookIn(c.in_new) = [] {
        NewHook = DeleteHook = nullptr;
        FreeThreadObjects();
      };
      Store(objects.emplace_back(c.first_id + 16));  // 17 objects: the array or index grows
      EXPECT_EQ(NewHook, nullptr) << "the drop ran";
      NewHook = DeleteHook = nullptr;
      EXPECT_EQ(FindThreadObject(c.first_id), nullptr);
      EXPECT_EQ(FindThreadObject(c.first_id + 16), &objects[16]);
    }).join();
    EXPECT_EQ(TakeCleanups(), ExpectedCleanups(Pointers(objects), worker)) << c.name;
  }
}

// A drop whose sort buffer cannot be allocated, or that can allocate nothing at all,
// still cleans up every object in ascending id order.
std::vector<uint32_t> CleanedIds;  // reserved before the drop: recording allocates nothing

TEST(AllocatorFailing, ADropWithoutMemoryCleansUpEveryObjectInOrder) {
  for (const long fail_at : {1L, -1L}) {  // the first allocation, or every one
    std::mt19937 random(fail_at == 1 ? 7 : 8);
    std::set<uint32_t> ids;
    while (ids.size() < 3000) ids.insert(static_cast<uint32_t>(random()) | 0x40u);
    CleanedIds.clear();
    CleanedIds.reserve(ids.size());
    std::thread([&] {
      static uint32_t objects[3000];
      uint32_t n = 0;
      for (auto it = ids.rbegin(); it != ids.rend(); ++it, ++n) {
        objects[n] = *it;
        ASSERT_EQ(AddThreadObject(*it, &objects[n], [](void* object) {
                    CleanedIds.push_back(*static_cast<uint32_t*>(object));
                  }),
                  1);
      }
      Allocations = 0;
      FailAt = fail_at;
      FreeThreadObjects();
      FailAt = 0;
      EXPECT_EQ(FindThreadObject(*ids.begin()), nullptr);
    }).join();
    EXPECT_EQ(CleanedIds, std::vector<uint32_t>(ids.begin(), ids.end())) << fail_at;
  }
}

// Host code in an allocation or a free that a drop makes (its sort buffer, the table's
// release) or that the thread's end makes: a drop of its own, a store, a delete of an id
// the drop has not reached. Whatever it does, every object is cleaned up exactly once by
// the thread's end, and the thread leaves no allocation behind. (Clean-ups record into
// reserved room, so that only the registry allocates.)
constexpr uint32_t kHostObjects = 321;  // 20 array ids, 300 index ids, one stored by host code
uint32_t HostObjectIds[kHostObjects];
thread_local int HookCountdown = 0;
thread_local int HookAction = 0;

void RecordCleanedId(void* object) { CleanedIds.push_back(*static_cast<uint32_t*>(object)); }

void RunHostAction() {
  if (HookCountdown == 0 || --HookCountdown != 0) return;
  switch (HookAction) {
    case 0: FreeThreadObjects(); break;
    case 1: AddThreadObject(HostObjectIds[kHostObjects - 1], &HostObjectIds[kHostObjects - 1], RecordCleanedId); break;
    case 2: DeleteThreadObject(HostObjectIds[kHostObjects / 2]); break;
  }
}

TEST(AllocatorDropping, HostCodeInTheDropsOwnAllocationsAndFreesLosesAndRepeatsNothing) {
  for (uint32_t i = 0; i < kHostObjects; ++i) HostObjectIds[i] = i < 20 ? i : 0x50000000u + i * 0x10001u;
  for (const bool at_thread_end : {false, true}) {
    for (const bool in_new : {true, false}) {
      for (int action = 0; action < 3; ++action) {
        for (int nth = 1; nth <= 4; ++nth) {
          CleanedIds.clear();
          CleanedIds.reserve(2 * kHostObjects);
          const long left = LiveAfterThread([&] {
            for (uint32_t i = 0; i + 1 < kHostObjects; ++i) {
              ASSERT_EQ(AddThreadObject(HostObjectIds[i], &HostObjectIds[i], RecordCleanedId), 1);
            }
            HookAction = action;
            HookCountdown = nth;
            HookIn(in_new) = RunHostAction;
            if (!at_thread_end) {
              FreeThreadObjects();
              HookIn(in_new) = nullptr;
            }
          });
          const std::multiset<uint32_t> cleaned(CleanedIds.begin(), CleanedIds.end());
          const std::string where = std::string(at_thread_end ? "thread end" : "FreeThreadObjects") +
                                    (in_new ? ", new" : ", delete") + ", action " +
                                    std::to_string(action) + ", allocation " + std::to_string(nth);
          for (uint32_t i = 0; i + 1 < kHostObjects; ++i) {
            EXPECT_EQ(cleaned.count(HostObjectIds[i]), 1u) << where << ": id " << HostObjectIds[i];
          }
          EXPECT_LE(cleaned.count(HostObjectIds[kHostObjects - 1]), 1u) << where;
          EXPECT_EQ(left, 0) << where;
        }
      }
    }
  }
}

// A host that retries FreeThreadObjects after each throwing clean-up until the table is
// empty: each retry takes one object and throws. To stay linear in the number of objects,
// a retry must go on from where the last one stopped rather than collect and sort the
// index again, which a drop of this many ids does into a buffer of its own: seen here as
// its allocation.
TEST(ThrowingCleanup, EachRetryGoesOnWithoutSortingTheIndexAgain) {
  static constexpr uint32_t kObjects = 4000;
  std::thread([] {
    static int object;
    for (uint32_t i = 0; i < kObjects; ++i) {
      ASSERT_EQ(AddThreadObject(0x40000000u + i * 0x1000u, &object, [](void*) { throw 1; }), 1);
    }
    LargeAllocation = kObjects * sizeof(uint32_t);
    LargeAllocations = 0;
    uint32_t throws = 0;
    for (bool done = false; !done;) {
      try {
        FreeThreadObjects();
        done = true;
      } catch (int) {
        ++throws;
      }
    }
    LargeAllocation = SIZE_MAX;
    EXPECT_EQ(throws, kObjects);
    EXPECT_EQ(LargeAllocations, 1) << "sort buffers made for " << kObjects << " retries";
    EXPECT_EQ(FindThreadObject(0x40000000u + (kObjects - 1) * 0x1000u), nullptr);
  }).join();
}

// A clean-up of the first of many ids of the index drops the thread's objects while the
// pass that called it holds its sort buffer: the nested drop sorts its ids once, into a
// buffer of its own, rather than a stack chunk at a time over the whole index.
TEST(NestedDrop, SortsTheIdsItTakesOnceWhileTheOuterPassHoldsItsBuffer) {
  static constexpr uint32_t kObjects = 4000;
  std::thread([] {
    static int object;
    ASSERT_EQ(AddThreadObject(0x40000000u, &object, [](void*) { FreeThreadObjects(); }), 1);
    for (uint32_t i = 1; i < kObjects; ++i) {
      ASSERT_EQ(AddThreadObject(0x40000000u + i * 0x1000u, &object, nullptr), 1);
    }
    LargeAllocation = (kObjects - 1) * sizeof(uint32_t);
    LargeAllocations = 0;
    FreeThreadObjects();
    LargeAllocation = SIZE_MAX;
    EXPECT_EQ(LargeAllocations, 2) << "sort buffers of the outer pass and the nested drop";
    EXPECT_EQ(FindThreadObject(0x40000000u + (kObjects - 1) * 0x1000u), nullptr);
  }).join();
}

}  // namespace
