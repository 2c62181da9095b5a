// SPDX-License-Identifier: MIT
// Out of memory: the program replaces operator new so that the n-th allocation made by
// the calling thread fails, and sweeps n over every allocation an exported function
// makes. std::bad_alloc must reach the caller with the registry still consistent.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "support/figures.h"
#include "support/trace.h"
#include "vexatls.h"
#include "vexatls.hpp"

namespace {
thread_local long FailAt = 0;  // 0: no failure; else the allocation that fails, counting from 1
thread_local long Allocations = 0;

void FailAllocation(long n) {
  Allocations = 0;
  FailAt = n;
}

// When set, every allocation first looks this id up, as an allocator that keeps a
// per-thread arena in the registry would; misses counts the lookups that found nothing.
thread_local bool LookUpWhileAllocating = false;
thread_local uint32_t ArenaId = 0;
thread_local long ArenaMisses = 0;
}  // namespace

// Fails when asked to, and otherwise hands over to the operator new this one replaces
// (libstdc++'s, or a sanitizer's or valgrind's), so that operator delete still matches.
void* operator new(std::size_t size) {
  if (LookUpWhileAllocating) {
    LookUpWhileAllocating = false;
    if (FindThreadObject(ArenaId) == nullptr) ++ArenaMisses;
    LookUpWhileAllocating = true;
  }
  if (FailAt != 0 && ++Allocations == FailAt) {
    FailAt = 0;
    throw std::bad_alloc();
  }
  using New = void* (*)(std::size_t);
  static const New next =
      reinterpret_cast<New>(dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"));
  return next(size);
}

namespace {

using vexatls_test::CleanupEvent;
using vexatls_test::ExpectedCleanups;
using vexatls_test::RecordCleanup;
using vexatls_test::TakeCleanups;
using vexatls_test::TestObject;

constexpr long kMaxAllocations = 16;  // far more than any call makes

// Where the object goes: each case makes other allocations.
struct AddCase {
  const char* name;
  bool thread_has_table;  // id 1 is stored first (a table with its first, 16-slot array)
  uint32_t id;
};

class AddOutOfMemory : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddOutOfMemory, EachFailedAllocationStoresNothingAndLaterCallsWork) {
  const AddCase& c = GetParam();
  long n = 1;
  for (bool threw = true; threw; ++n) {
    ASSERT_LT(n, kMaxAllocations);
    TestObject earlier{1}, added{c.id};
    std::thread::id worker;
    std::thread([&] {
      worker = std::this_thread::get_id();
      if (c.thread_has_table) {
        ASSERT_EQ(AddThreadObject(1, &earlier, RecordCleanup), 1);
      }
      FailAllocation(n);
      try {
        AddThreadObject(c.id, &added, RecordCleanup);
        threw = false;
      } catch (const std::bad_alloc&) {
      }
      FailAllocation(0);
      EXPECT_EQ(FindThreadObject(c.id), threw ? nullptr : &added) << "allocation " << n;
      EXPECT_EQ(DeleteThreadObject(c.id), 1);
      EXPECT_EQ(AddThreadObject(c.id, &added, RecordCleanup), 1);
      EXPECT_EQ(FindThreadObject(c.id), &added);
      if (c.thread_has_table) {
        EXPECT_EQ(FindThreadObject(1), &earlier);
      }
    }).join();
    std::vector<TestObject*> expected;
    if (!threw) expected.push_back(&added);  // deleted after the successful add
    if (c.thread_has_table) expected.push_back(&earlier);
    expected.push_back(&added);  // at thread end, after id 1
    EXPECT_EQ(TakeCleanups(), ExpectedCleanups(expected, worker)) << "allocation " << n;
  }
  EXPECT_GT(n, 2) << "AddThreadObject never allocated";
  vexatls_test::RecordFigure("allocation failures injected", n - 2, HasFailure());
}

INSTANTIATE_TEST_SUITE_P(
    Places, AddOutOfMemory,
    ::testing::Values(AddCase{"NewTableAndArray", false, 7}, AddCase{"ArrayGrowth", true, 40},
                      AddCase{"NewTableAndTreeEntry", false, 0x80000000u},
                      AddCase{"TreeEntry", true, 0x80000000u}),
    [](const auto& info) { return std::string(info.param.name); });

// An array that cannot grow any more leaves the ids it would have taken to the tree: only
// the one large allocation failed, and the thread still has memory for a node.
TEST(GrowthOutOfMemory, AnIdTheArrayCannotTakeIsStoredInTheTree) {
  std::vector<TestObject> objects;
  objects.reserve(65);
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    for (uint32_t id = 0; id < 64; ++id) ASSERT_EQ(AddThreadObject(id, &objects.emplace_back(id), RecordCleanup), 1);
    TestObject& added = objects.emplace_back(100);  // an array of 128 slots would hold it
    FailAllocation(1);
    EXPECT_NO_THROW(AddThreadObject(100, &added, RecordCleanup));
    FailAllocation(0);
    EXPECT_EQ(FindThreadObject(100), &added);
    EXPECT_EQ(FindThreadObject(63), &objects[63]);
  }).join();
  std::vector<TestObject*> expected;
  for (TestObject& object : objects) expected.push_back(&object);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups(expected, worker));
}

// A host whose operator new looks an object up: the lookups made while the registry
// inserts into its tree find what is stored.
TEST(AllocatorCallingBack, LookupsFromOperatorNewDuringStoresFindTheirObject) {
  std::thread([] {
    static int arena, other;
    ArenaId = 0xF0000000u;
    ASSERT_EQ(AddThreadObject(ArenaId, &arena, nullptr), 1);
    ASSERT_EQ(AddThreadObject(ArenaId + 32, &other, nullptr), 1);  // takes its cache slot
    ArenaMisses = 0;
    LookUpWhileAllocating = true;
    for (uint32_t k = 1; k <= 100; ++k) AddThreadObject(0xE0000000u + k * 64, &other, nullptr);
    LookUpWhileAllocating = false;
    EXPECT_EQ(ArenaMisses, 0);
    EXPECT_EQ(FindThreadObject(ArenaId), &arena);
  }).join();
}

// A lookup never allocates, on a thread without a table too: the failure armed before it
// is still there for the store after it.
TEST(FindOutOfMemory, FindNeverAllocatesAndAFailedFirstStoreIsRetried) {
  std::thread([] {
    FailAllocation(1);
    EXPECT_EQ(FindThreadObject(1), nullptr);
    int object;
    EXPECT_THROW(AddThreadObject(1, &object, nullptr), std::bad_alloc);
    FailAllocation(0);
    EXPECT_EQ(FindThreadObject(1), nullptr);
    EXPECT_EQ(AddThreadObject(1, &object, nullptr), 1);
    EXPECT_EQ(FindThreadObject(1), &object);
  }).join();
}

// Records without allocating, so that the failure armed below can only strike the registry.
uint32_t CleanedIds[4];
int CleanedCount = 0;
void RecordWithoutAllocating(void* object) {
  CleanedIds[CleanedCount++ % 4] = static_cast<TestObject*>(object)->id;
}

TEST(OutOfMemory, DeleteFreeGetNextIdAndOnTlsExitNeverAllocate) {
  TestObject a{1}, b{2};
  std::thread([&] {
    ASSERT_EQ(AddThreadObject(1, &a, RecordWithoutAllocating), 1);
    ASSERT_EQ(AddThreadObject(2, &b, RecordWithoutAllocating), 1);
    FailAllocation(1);
    EXPECT_NO_THROW({
      FindThreadObject(1);
      DeleteThreadObject(1);
      GetNextId();
      OnTlsExit(nullptr);
      FreeThreadObjects();
    });
    FailAllocation(0);
  }).join();
  EXPECT_EQ(CleanedCount, 2);
  EXPECT_EQ(CleanedIds[0], 1u);
  EXPECT_EQ(CleanedIds[1], 2u);
}

// ThreadObject<T>::Reset with each allocation it makes failing in turn, on a fresh
// thread (the table, the record, the tree node): the object it was given is deleted
// exactly once whenever it is not stored, and the exception still reaches the caller.
struct Counted {
  static inline int deleted = 0;
  ~Counted() { ++deleted; }
};

TEST(ResetOutOfMemory, AnObjectNotStoredIsDeletedOnce) {
  vexatls::ThreadObject<Counted> handle;
  long n = 1;
  for (bool threw = true; threw; ++n) {
    ASSERT_LT(n, kMaxAllocations);
    std::thread([&] {
      Counted::deleted = 0;
      auto* object = new Counted;
      FailAllocation(n);
      try {
        EXPECT_TRUE(handle.Reset(object));
        threw = false;
      } catch (const std::bad_alloc&) {
      }
      FailAllocation(0);
      EXPECT_EQ(Counted::deleted, threw ? 1 : 0) << "allocation " << n;
      EXPECT_EQ(handle.Get(), threw ? nullptr : object) << "allocation " << n;
    }).join();
    EXPECT_EQ(Counted::deleted, 1) << "allocation " << n;  // stored ones at thread end
  }
  EXPECT_GT(n, 2) << "Reset never allocated";
}

}  // namespace
