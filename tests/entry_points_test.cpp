// SPDX-License-Identifier: MIT
// The six exported functions, through the public header and the built library.
#include "vexatls.h"

#include <gtest/gtest.h>
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <pthread.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if !defined(VEXATLS_UNDER_VALGRIND)
#define VEXATLS_UNDER_VALGRIND 0
#endif
#include "support/allocations.h"
#include "support/child.h"
#include "support/index_ids.h"
#include "support/no_unwind_call.h"
#include "support/steps.h"
#include "support/trace.h"

namespace {

using vexatls_test::CleanupEvent;
using vexatls_test::ExpectedCleanups;
using vexatls_test::RecordCleanup;
using vexatls_test::TakeCleanups;
using vexatls_test::TestObject;

void MustNotRun(void*) { ADD_FAILURE() << "clean-up called"; }

// Counts the library's heap blocks from now on, for the checks that no table is left
// behind. False under valgrind, whose operator new bypasses this program's: memcheck then
// reports what is left behind itself.
bool ExpectAllocationsCounted() {
  vexatls_test::CountAllocationsOf(reinterpret_cast<const void*>(&AddThreadObject));
  const bool counted = vexatls_test::CountsAllocationsOf(AddThreadObject);
  EXPECT_TRUE(counted || VEXATLS_UNDER_VALGRIND) << "the library's allocations are not seen";
  return counted;
}

// How a thread's objects are dropped.
enum class Drop { kFreeThreadObjects, kThreadEnd };

std::string DropName(Drop drop) {
  return drop == Drop::kFreeThreadObjects ? "FreeThreadObjects" : "ThreadEnd";
}

void PrintTo(Drop drop, std::ostream* out) { *out << DropName(drop); }

struct DropResult {
  std::thread::id thread;
  std::vector<CleanupEvent> cleanups;
};

// Runs `store` on a new thread, then drops that thread's objects as `drop` says. With
// FreeThreadObjects the trace is taken as soon as the call returns, and the thread's end
// must add nothing to it.
DropResult StoreThenDrop(Drop drop, const std::function<void()>& store) {
  DropResult result;
  std::thread([&] {
    result.thread = std::this_thread::get_id();
    store();
    if (drop == Drop::kFreeThreadObjects) {
      FreeThreadObjects();
      result.cleanups = TakeCleanups();
    }
  }).join();
  if (drop == Drop::kThreadEnd) {
    result.cleanups = TakeCleanups();
  } else {
    EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{}) << "left for the thread's end";
  }
  return result;
}

// Ids far apart, above any the registry keeps in its array: they live in its tree.
uint32_t SparseId(uint32_t i) { return 0x40000000u + i * 0x1000u; }

void Store(TestObject& object) {
  ASSERT_EQ(AddThreadObject(object.id, &object, RecordCleanup), 1);
}

TEST(AddThreadObject, StoredObjectIsFoundOnlyOnItsOwnThread) {
  TestObject a{5};
  Store(a);
  EXPECT_EQ(FindThreadObject(5), &a);
  void* seen_elsewhere = &a;
  std::thread([&] { seen_elsewhere = FindThreadObject(5); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(FindThreadObject(5), &a);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
}

TEST(AddThreadObject, ReplacedObjectIsForgottenAndOnlyTheNewOneIsCleanedUp) {
  TestObject a{5}, b{5};
  Store(a);
  Store(b);
  EXPECT_EQ(FindThreadObject(5), &b);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&b}));
}

TEST(AddThreadObject, ReplacingAlsoReplacesTheCleanup) {
  TestObject a{5};
  ASSERT_EQ(AddThreadObject(5, &a, RecordCleanup), 1);
  ASSERT_EQ(AddThreadObject(5, &a, nullptr), 1);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
}

TEST(AddThreadObject, EveryIdValueIsItsOwnEntryInUnsignedOrder) {
  TestObject objects[] = {{0xFFFFFFFFu}, {0x80000000u}, {0}, {0x7FFFFFFFu}, {1}};
  const DropResult result = StoreThenDrop(Drop::kFreeThreadObjects, [&] {
    for (TestObject& object : objects) Store(object);
    for (TestObject& object : objects) EXPECT_EQ(FindThreadObject(object.id), &object);
  });
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&objects[2], &objects[4], &objects[3], &objects[1],
                                               &objects[0]},
                                              result.thread));
}

// Ids that differ only above their low bits, with re-entrant clean-ups that look up and
// store such ids: a small one, and three far above it.
TEST(FindThreadObject, IdsSharingTheirLowBitsStayApartThroughStoresDeletesAndCleanups) {
  constexpr uint32_t kStride = 32;
  for (uint32_t low : {0u, 1u, kStride - 1}) {
    const uint32_t a = low, b = low + kStride * 0x100000u, c = low + 0x80000000u,
                   d = low | ~(kStride * 8 - 1);
    TestObject oa{a}, ob{b}, oc{c}, od{d};
    std::vector<void*> seen;
    ob.on_cleanup = [&](TestObject&) {
      for (uint32_t id : {a, b, c, d}) seen.push_back(FindThreadObject(id));
      Store(od);
    };
    EXPECT_EQ(FindThreadObject(b), nullptr);  // a miss first, then the store must show
    Store(ob);
    EXPECT_EQ(FindThreadObject(b), &ob);
    Store(oa);
    Store(oc);
    EXPECT_EQ(FindThreadObject(a), &oa);
    EXPECT_EQ(FindThreadObject(c), &oc);
    EXPECT_EQ(FindThreadObject(b), &ob);
    EXPECT_EQ(DeleteThreadObject(b), 1);
    EXPECT_EQ(seen, (std::vector<void*>{&oa, nullptr, &oc, nullptr})) << low;
    EXPECT_EQ(FindThreadObject(b), nullptr);
    EXPECT_EQ(FindThreadObject(d), &od);
    EXPECT_EQ(DeleteThreadObject(b), 1);  // nothing left to delete
    FreeThreadObjects();
    EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&ob, &oa, &oc, &od})) << low;
    EXPECT_EQ(FindThreadObject(a), nullptr);
  }
}

TEST(FindThreadObject, ReturnsNullForMissingIdsAndOnAFreshThread) {
  void* found = &found;
  std::thread([&] { found = FindThreadObject(0); }).join();
  EXPECT_EQ(found, nullptr);
  TestObject a{1};
  Store(a);
  EXPECT_EQ(FindThreadObject(2), nullptr);
  EXPECT_EQ(FindThreadObject(0), nullptr);
  EXPECT_EQ(DeleteThreadObject(1), 1);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
}

// Far-apart ids live in the table's index; x and y share their home slot there, so y's
// probe passes x's slot, and deleting x shifts y back into it. Each case works on x with
// y stored after it, missing, or stored and looked up.
TEST(IndexIds, ReplacingLookingUpAndDeletingIdsThatShareAHomeSlot) {
  const uint32_t x = SparseId(5), y = vexatls_test::IdWithHashAfter(x);
  TestObject ox{x}, oy{y};
  // Replaced while the slot holds the other id: the clean-up is replaced too.
  Store(ox);
  EXPECT_EQ(FindThreadObject(y), nullptr);
  ASSERT_EQ(AddThreadObject(x, &ox, nullptr), 1);
  EXPECT_EQ(DeleteThreadObject(x), 1);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  // Deleted while the slot holds a miss for the other id: the delete still finds x.
  Store(ox);
  EXPECT_EQ(FindThreadObject(y), nullptr);
  EXPECT_EQ(DeleteThreadObject(x), 1);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&ox}));
  // Deleted while the slot holds the other id's object: that one stays found.
  Store(ox);
  Store(oy);
  EXPECT_EQ(FindThreadObject(y), &oy);
  EXPECT_EQ(DeleteThreadObject(x), 1);
  EXPECT_EQ(FindThreadObject(y), &oy);
  EXPECT_EQ(FindThreadObject(x), nullptr);
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&ox, &oy}));
}

// Ids whose probes wrap around the end of the index: homed at its last three slots and at
// its first (seven ids: an index of 16 slots). Deleting any one of them shifts the others
// back, across the end; every other id stays found, and a drop takes them in id order,
// each once.
TEST(IndexIds, DeletingAnyOfTheIdsWhoseProbesWrapAroundTheEndKeepsTheOthers) {
  constexpr uint32_t kInverse = vexatls_test::InverseModTwoToThe32(vexatls::IndexHashMultiplier);
  const std::vector<uint32_t> hashes{0xD0000001u, 0xE0000001u, 0xE0000002u, 0xFFFFFFF0u,
                                     0xFFFFFFF1u, 1, 2};
  std::vector<TestObject> objects;
  for (uint32_t hash : hashes) objects.emplace_back(hash * kInverse);  // id * multiplier == hash
  for (const TestObject& object : objects) ASSERT_GE(object.id, 1u << 20) << "an id the array could take";
  for (size_t victim = 0; victim < objects.size(); ++victim) {
    for (const bool first_slot_first : {false, true}) {
      SCOPED_TRACE("victim " + std::to_string(victim) + (first_slot_first ? ", first slot's stored first" : ""));
      if (first_slot_first) {
        for (size_t i = objects.size(); i-- > 0;) Store(objects[i]);
      } else {
        for (TestObject& object : objects) Store(object);
      }
      ASSERT_EQ(DeleteThreadObject(objects[victim].id), 1);
      EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&objects[victim]}));
      std::vector<TestObject*> rest;
      for (size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(FindThreadObject(objects[i].id), i == victim ? nullptr : &objects[i]) << i;
        if (i != victim) rest.push_back(&objects[i]);
      }
      std::sort(rest.begin(), rest.end(), [](TestObject* a, TestObject* b) { return a->id < b->id; });
      FreeThreadObjects();
      EXPECT_EQ(TakeCleanups(), ExpectedCleanups(rest));
    }
  }
}

TEST(DeleteThreadObject, RunsCleanupOnceThenRemovesEntry) {
  TestObject a{5}, b{6};
  Store(a);
  Store(b);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
  EXPECT_EQ(FindThreadObject(5), nullptr);
  EXPECT_EQ(FindThreadObject(6), &b);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&b}));
}

TEST(DeleteThreadObject, MissingIdOrThreadWithoutTableReturnsOne) {
  int status = -1;
  std::thread([&] { status = DeleteThreadObject(3); }).join();
  EXPECT_EQ(status, 1);
  TestObject a{1};
  Store(a);
  EXPECT_EQ(DeleteThreadObject(3), 1);
  EXPECT_EQ(FindThreadObject(1), &a);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
}

TEST(DeleteThreadObject, CleanupCanNeitherFindNorDeleteItsOwnObject) {
  void* found = &found;
  int status = -1;
  TestObject a{5, [&](TestObject&) {
                 found = FindThreadObject(5);
                 status = DeleteThreadObject(5);
               }};
  Store(a);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(status, 1);
}

TEST(DeleteThreadObject, ExceptionFromCleanupReachesCallerAndObjectIsGone) {
  TestObject a{5, [](TestObject&) { throw std::runtime_error("cleanup failed"); }};
  Store(a);
  EXPECT_THROW(DeleteThreadObject(5), std::runtime_error);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
  EXPECT_EQ(FindThreadObject(5), nullptr);
  EXPECT_EQ(DeleteThreadObject(5), 1);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
}

TEST(FreeThreadObjects, SecondCallHasNoEffectAndTheThreadCanStoreAgain) {
  TestObject a{1}, b{2};
  Store(a);
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  EXPECT_EQ(FindThreadObject(1), nullptr);
  Store(b);
  EXPECT_EQ(FindThreadObject(2), &b);
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&b}));
}

TEST(GetNextId, CountsFromZeroInEachProcess) {
  EXPECT_EQ(GetNextId(), 0u);
  EXPECT_EQ(GetNextId(), 1u);
  EXPECT_EQ(GetNextId(), 2u);
}

TEST(GetNextId, ConcurrentCallersNeverShareAnId) {
  constexpr int kNumThreads = 8;
  constexpr int kIdsPerThread = 20000;
  std::vector<std::vector<uint32_t>> ids(kNumThreads);
  std::vector<std::thread> threads;
  const uint32_t before = GetNextId();
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kIdsPerThread; ++i) mine.push_back(GetNextId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& mine : ids) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], before + 1 + i) << "ids repeated or skipped";
}

TEST(OnTlsExit, HasNoEffectOnStoredObjects) {
  TestObject a{1};
  Store(a);
  OnTlsExit(nullptr);
  OnTlsExit(&a);
  EXPECT_EQ(FindThreadObject(1), &a);
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{});
  FreeThreadObjects();
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups({&a}));
}

// Entries without an object or without a clean-up cause no call however they leave.
TEST(Cleanup, NotCalledWhenObjectOrFunctionIsNull) {
  int object;
  for (Drop drop : {Drop::kFreeThreadObjects, Drop::kThreadEnd}) {
    StoreThenDrop(drop, [&] {
      ASSERT_EQ(AddThreadObject(1, nullptr, MustNotRun), 1);
      ASSERT_EQ(AddThreadObject(2, &object, nullptr), 1);
      ASSERT_EQ(AddThreadObject(3, nullptr, MustNotRun), 1);
      ASSERT_EQ(AddThreadObject(4, &object, nullptr), 1);
      EXPECT_EQ(FindThreadObject(1), nullptr);
      EXPECT_EQ(DeleteThreadObject(3), 1);
      EXPECT_EQ(DeleteThreadObject(4), 1);
    });
  }
}

// ---- Dropping all of a thread's objects: FreeThreadObjects and thread end alike.

class DropOrder : public ::testing::TestWithParam<std::tuple<Drop, std::vector<uint32_t>>> {};

TEST_P(DropOrder, CleansUpInAscendingIdOrderOnTheOwningThread) {
  const auto& [drop, ids] = GetParam();
  std::vector<TestObject> objects;
  for (uint32_t id : ids) objects.push_back({id});
  const DropResult result = StoreThenDrop(drop, [&] {
    for (TestObject& object : objects) Store(object);
  });
  std::vector<TestObject*> expected;
  for (TestObject& object : objects) expected.push_back(&object);
  std::sort(expected.begin(), expected.end(),
            [](TestObject* a, TestObject* b) { return a->id < b->id; });
  EXPECT_EQ(result.cleanups, ExpectedCleanups(expected, result.thread));
}

// Enough ids of the index for a drop to sort them by radix, differing in three of their
// four bytes: an odd number of sorting rounds, which leave the result in the scratch half
// of the sort buffer, from where it must be copied back. Stored in descending order.
std::vector<uint32_t> IdsDifferingInThreeBytes() {
  std::vector<uint32_t> ids;
  for (uint32_t i = 600; i-- > 0;) ids.push_back(0x40000000u + i * 0x4141u);
  return ids;
}

INSTANTIATE_TEST_SUITE_P(
    IdSets, DropOrder,
    ::testing::Combine(::testing::Values(Drop::kFreeThreadObjects, Drop::kThreadEnd),
                       ::testing::Values(std::vector<uint32_t>{3, 1, 2},
                                         std::vector<uint32_t>{7, 2, 0xFFFFFFFFu},
                                         std::vector<uint32_t>{0x80000000u, 0, 0x7FFFFFFFu, 9},
                                         std::vector<uint32_t>{}, IdsDifferingInThreeBytes())),
    [](const auto& info) {
      return DropName(std::get<0>(info.param)) + "_" + std::to_string(info.index);
    });

TEST(ThreadEnd, EachThreadCleansUpOnlyItsOwnObjectsInOrder) {
  constexpr int kNumThreads = 8;
  constexpr uint32_t kObjectsPerThread = 64;
  std::vector<std::vector<TestObject>> objects(kNumThreads);
  std::vector<std::thread::id> thread_ids(kNumThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kNumThreads; ++t) {
    threads.emplace_back([&, t] {
      thread_ids[t] = std::this_thread::get_id();
      auto& mine = objects[t];
      mine.resize(kObjectsPerThread);
      // Every thread uses the same ids, stored in descending order.
      for (uint32_t i = 0; i < kObjectsPerThread; ++i) {
        mine[i].id = kObjectsPerThread - 1 - i;
        Store(mine[i]);
      }
      for (auto& object : mine) EXPECT_EQ(FindThreadObject(object.id), &object);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<CleanupEvent> trace = TakeCleanups();
  for (int t = 0; t < kNumThreads; ++t) {
    std::vector<CleanupEvent> mine;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(mine),
                 [&](const CleanupEvent& e) { return e.thread == thread_ids[t]; });
    std::vector<TestObject*> expected;
    for (auto it = objects[t].rbegin(); it != objects[t].rend(); ++it) expected.push_back(&*it);
    EXPECT_EQ(mine, ExpectedCleanups(expected, thread_ids[t])) << "thread " << t;
  }
  EXPECT_EQ(trace.size(), kNumThreads * kObjectsPerThread);
}

// The registry first reached in the thread library's third destructor round, through
// another key's destructor, by clean-ups that keep storing: the registry still runs its
// full bound of passes and frees the table, whatever round it is called in.
TEST(ThreadEnd, FirstReachedInALateDestructorRoundStillRunsEveryPassAndFreesTheTable) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread through its last destructor rounds";
#endif
  static thread_local int cleanups = 0;
  static int last_cleanups = 0;
  static void (*const keep_storing)(void*) = [](void* object) {
    last_cleanups = ++cleanups;
    AddThreadObject(3, object, keep_storing);
  };
  static int object;
  // Created before the registry's key, so the thread library runs it first in each round.
  static pthread_key_t other;
  ASSERT_EQ(pthread_key_create(&other, [](void* value) {
              const auto round = reinterpret_cast<uintptr_t>(value);
              if (round < 3) {
                pthread_setspecific(other, reinterpret_cast<void*>(round + 1));
              } else {
                AddThreadObject(3, &object, keep_storing);
              }
            }), 0);
  FindThreadObject(0);  // publishes the registry's key
  auto run_thread = [] {
    std::thread([] { pthread_setspecific(other, reinterpret_cast<void*>(1)); }).join();
  };
  const bool counted = ExpectAllocationsCounted();
  const long before = vexatls_test::LiveAllocations();
  for (int i = 0; i < 200; ++i) run_thread();
  EXPECT_EQ(last_cleanups, PTHREAD_DESTRUCTOR_ITERATIONS);
  if (counted) {
    EXPECT_EQ(vexatls_test::LiveAllocations() - before, 0) << "blocks of tables left behind";
  }
}

// A key made after the registry's has its destructor run after the registry's in each
// round: a store from there comes once the thread's table is gone, and must make a new
// table that the next round cleans up on that thread (not reach the freed one).
TEST(ThreadEnd, StoreFromALaterKeysDestructorAfterTheTableIsGoneIsCleanedUpOnTheThread) {
  FindThreadObject(0);  // the registry's key comes first
  static pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, [](void* object) { Store(*static_cast<TestObject*>(object)); }), 0);
  static TestObject first{1};
  static TestObject late{2};
  const DropResult result = StoreThenDrop(Drop::kThreadEnd, [] {
    Store(first);
    pthread_setspecific(later, &late);
  });
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&first, &late}, result.thread));
}

TEST(ThreadEnd, ExceptionEscapingACleanupEndsTheProcess) {
  const auto result = vexatls_test::RunInChild([] {
    static TestObject a{1, [](TestObject&) { throw std::runtime_error("at thread end"); }};
    std::thread([] { AddThreadObject(1, &a, RecordCleanup); }).join();
    vexatls_test::EmitLine("survived");
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.output, "");
}

// A C clean-up that leaves FreeThreadObjects by longjmp (as Lua's errors and libpng's
// do): the drop it was part of never finishes. The thread's end still cleans up every
// object left, once.
jmp_buf LeftDrop;
void CleanUpAndJumpOut(void* object) {
  RecordCleanup(object);
  longjmp(LeftDrop, 1);
}

// Stores ids 0 to 9, the clean-up of 2 jumping out, and drops them: 0, 1 and 2 are
// cleaned up and the drop is left unfinished.
void StoreTenAndLeaveADropByLongjmp(std::vector<TestObject>& objects) {
  for (uint32_t id = 0; id < 10; ++id) {
    objects.emplace_back(id);
    ASSERT_EQ(AddThreadObject(id, &objects.back(), id == 2 ? CleanUpAndJumpOut : RecordCleanup), 1);
  }
  if (setjmp(LeftDrop) == 0) FreeThreadObjects();
}

TEST(ThreadEnd, CleansUpEveryObjectAfterACleanupLeftADropByLongjmp) {
  std::vector<TestObject> objects;
  objects.reserve(25);
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    StoreTenAndLeaveADropByLongjmp(objects);
    // More drops than the budget has passes, each with objects of its own.
    for (uint32_t round = 0; round < 5; ++round) {
      for (uint32_t i = 0; i < 3; ++i) Store(objects.emplace_back(10 + 3 * round + i));
      FreeThreadObjects();
    }
  }).join();
  std::vector<CleanupEvent> cleanups = TakeCleanups();
  std::sort(cleanups.begin(), cleanups.end(),
            [](const CleanupEvent& a, const CleanupEvent& b) { return a.id < b.id; });
  std::vector<TestObject*> all;
  for (TestObject& object : objects) all.push_back(&object);
  EXPECT_EQ(cleanups, ExpectedCleanups(all, worker));
}

// The thread's own code calls FreeThreadObjects again after the longjmp, in rounds of
// objects under the same ids, more rounds than the left drop had passes: each call is a
// drop of its own and cleans up what is stored (the first also what the left drop had
// not reached). The calls come from where the first one was made, or from deeper down
// (as a host loop calls it through a longer path than the first time).
[[gnu::noinline]] void FreeFromDeeperDown(int depth) {
  volatile char frame[256];
  frame[0] = 0;
  if (depth > 0) return FreeFromDeeperDown(depth - 1);
  FreeThreadObjects();
  (void)frame[0];
}

class DropAfterLongjmp : public ::testing::TestWithParam<int> {};  // frames deeper down

TEST_P(DropAfterLongjmp, EachCallCleansUpWhatIsStored) {
  const int depth = GetParam();
  constexpr uint32_t kRounds = 8;
  std::vector<TestObject> objects;
  objects.reserve(10 + 3 * kRounds);
  std::thread::id worker;
  std::vector<std::vector<CleanupEvent>> rounds;
  std::thread([&] {
    worker = std::this_thread::get_id();
    StoreTenAndLeaveADropByLongjmp(objects);
    rounds.push_back(TakeCleanups());
    for (uint32_t round = 0; round < kRounds; ++round) {
      for (uint32_t i = 0; i < 3; ++i) Store(objects.emplace_back(20 + i));  // the same ids each round
      if (depth == 0) {
        FreeThreadObjects();
      } else {
        FreeFromDeeperDown(depth);
      }
      rounds.push_back(TakeCleanups());
    }
  }).join();
  ASSERT_EQ(rounds.size(), kRounds + 1);
  EXPECT_EQ(rounds[0], ExpectedCleanups({&objects[0], &objects[1], &objects[2]}, worker));
  for (uint32_t round = 0; round < kRounds; ++round) {
    std::vector<TestObject*> expected;
    if (round == 0) {
      for (uint32_t id = 3; id < 10; ++id) expected.push_back(&objects[id]);
    }
    for (uint32_t i = 0; i < 3; ++i) expected.push_back(&objects[10 + 3 * round + i]);
    EXPECT_EQ(rounds[round + 1], ExpectedCleanups(expected, worker)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, DropAfterLongjmp, ::testing::Values(0, 3, 8),
                         [](const auto& info) { return "Deeper" + std::to_string(info.param); });

// The same longjmp, in the last pass of its drop, on the thread that then exits the
// process: the exit step's drop is one of its own, and cleans up what is stored, the left
// drop's objects and a later one.
TEST(Exit, CleansUpEveryObjectAfterACleanupLeftADropByLongjmp) {
  const auto result = vexatls_test::RunInChild([] {
    vexatls_test::SkipLeakCheck();
    static int objects[4];
    auto emit = [](void* object) {
      vexatls_test::EmitLine("cleaned " + std::to_string(static_cast<int*>(object) - objects));
    };
    static int passes = 0;
    static ThreadObjectCleanup again = [](void*) {
      if (++passes == PTHREAD_DESTRUCTOR_ITERATIONS) longjmp(LeftDrop, 1);
      AddThreadObject(1, &objects[1], again);  // in every pass of the drop
    };
    AddThreadObject(1, &objects[1], again);
    AddThreadObject(2, &objects[2], emit);
    if (setjmp(LeftDrop) == 0) FreeThreadObjects();
    AddThreadObject(3, &objects[3], emit);
    exit(0);
  });
  EXPECT_EQ(result.exit_code, 0) << vexatls_test::DescribeEnd(result);
  EXPECT_EQ(result.output, "cleaned 2\ncleaned 3\n");
}

#if !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
// (Neither ThreadSanitizer nor memcheck follows a switch to a stack of the program's own.)
// A clean-up that calls FreeThreadObjects on a stack of the host's own (a fiber), which
// lies above the frame of the drop under way: the call is nested in that drop all the
// same, and shares its budget of passes. The thread runs on a stack below the fiber's.
alignas(64) char WorkerStack[1 << 20];
constexpr int kFibers = 8;  // far past the bound: all used only if every call starts afresh
ucontext_t CleanupContexts[kFibers], FiberContexts[kFibers];
int FiberDepth = 0;

void DropOnTheFiber() {
  const int depth = FiberDepth;
  FreeThreadObjects();
  swapcontext(&FiberContexts[depth], &CleanupContexts[depth]);
}

TEST(FreeThreadObjects, ACallFromAFiberInACleanupIsNestedInTheDropUnderWay) {
  static int cleanups = 0;
  static TestObject again{SparseId(5)};
  static std::vector<std::vector<char>> fiber_stacks(kFibers, std::vector<char>(1 << 16));
  again.on_cleanup = [](TestObject&) {
    const int depth = cleanups++;
    if (depth >= kFibers) return;
    Store(again);
    ucontext_t& fiber = FiberContexts[depth];
    getcontext(&fiber);
    fiber.uc_stack.ss_sp = fiber_stacks[depth].data();
    fiber.uc_stack.ss_size = fiber_stacks[depth].size();
    fiber.uc_link = nullptr;
    makecontext(&fiber, DropOnTheFiber, 0);
    FiberDepth = depth;
    swapcontext(&CleanupContexts[depth], &fiber);
  };
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstack(&attributes, WorkerStack, sizeof WorkerStack), 0);
  for (const auto& stack : fiber_stacks) {
    ASSERT_LT(reinterpret_cast<uintptr_t>(WorkerStack), reinterpret_cast<uintptr_t>(stack.data()));
  }
  pthread_t worker;
  ASSERT_EQ(pthread_create(&worker, &attributes, [](void*) -> void* {
              Store(again);
              FreeThreadObjects();
              again.on_cleanup = nullptr;
              DeleteThreadObject(again.id);
              return nullptr;
            }, nullptr), 0);
  ASSERT_EQ(pthread_join(worker, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(cleanups, PTHREAD_DESTRUCTOR_ITERATIONS);
  TakeCleanups();
}
#endif


// ---- Exit, for this program's copy, linked at start-up and so never unloaded.

// Other threads outlive the exit step, and so must the key: a worker holding objects
// that ends after the step still has its clean-ups run. The step's clean-up registers
// an exit handler, which runs after the step, to let the worker end and join it.
TEST(Exit, AStartupCopyKeepsItsKeyForAWorkerThatEndsAfterTheExitStep) {
  const auto result = vexatls_test::RunInChild([] {
    // Never destroyed: exit runs destructors of statics made now before the exit step.
    static auto* steps = new vexatls_test::Steps;  // 1: the worker has stored; 2: exit step done
    static auto* worker = new std::thread([] {
      static int object;
      AddThreadObject(1, &object, [](void*) { vexatls_test::EmitLine("worker's clean-up"); });
      vexatls_test::ReachStep(*steps, 1);
      vexatls_test::WaitForStep(*steps, 2);
    });
    vexatls_test::WaitForStep(*steps, 1);
    static int object;
    AddThreadObject(1, &object, [](void*) {
      vexatls_test::EmitLine("exit step's clean-up");
      std::atexit([] {
        vexatls_test::ReachStep(*steps, 2);
        worker->join();
        vexatls_test::EmitLine("worker joined");
      });
    });
    std::exit(0);
  });
  EXPECT_EQ(vexatls_test::DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output, "exit step's clean-up\nworker's clean-up\nworker joined\n");
}

#if !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
// The same with the fiber's stack on the thread's own stack: a buffer in the frame of the
// thread's function, above the drop under way, as a host that keeps a coroutine's stack
// in a local array does. From there the pass under way cannot be told from one left by
// longjmp, and the call is a drop of its own; the pass stops when the fiber returns to
// it, and nothing is lost, cleaned up twice or freed under it.
ucontext_t OnStackCleanupContext, OnStackFiberContext;
char* OnStackFiberBuffer = nullptr;
constexpr size_t kOnStackFiberBytes = 1 << 16;

void DropOnTheStackFiber() {
  FreeThreadObjects();
  swapcontext(&OnStackFiberContext, &OnStackCleanupContext);
}

void RunDropOnTheStackFiber(TestObject&) {
  getcontext(&OnStackFiberContext);
  OnStackFiberContext.uc_stack.ss_sp = OnStackFiberBuffer;
  OnStackFiberContext.uc_stack.ss_size = kOnStackFiberBytes;
  OnStackFiberContext.uc_link = nullptr;
  makecontext(&OnStackFiberContext, DropOnTheStackFiber, 0);
  swapcontext(&OnStackCleanupContext, &OnStackFiberContext);
}

TEST(FreeThreadObjects, ACallFromAFiberOnTheThreadsOwnStackLosesNothing) {
  // With an object that stores itself again in every pass, the nested drop leaves it
  // stored past the budget and the table stays; without, the nested drop empties the
  // table while the pass that called the fiber is still under way.
  for (const bool kept_past_the_budget : {true, false}) {
    SCOPED_TRACE(kept_past_the_budget ? "an object kept past the budget" : "nothing else stored");
    static bool storing_again;
    storing_again = true;
    TestObject fiber{1, RunDropOnTheStackFiber};
    TestObject again{2, [](TestObject& self) {
                       if (storing_again) Store(self);
                     }};
    std::vector<TestObject> later{TestObject{10}, TestObject{11}, TestObject{12}};
    std::thread::id worker;
    std::vector<CleanupEvent> after;
    std::thread([&] {
      worker = std::this_thread::get_id();
      alignas(64) char stack[kOnStackFiberBytes];
      OnStackFiberBuffer = stack;
      Store(fiber);
      if (kept_past_the_budget) Store(again);
      FreeThreadObjects();
      storing_again = false;
      TakeCleanups();
      for (TestObject& object : later) Store(object);
      FreeThreadObjects();
      after = TakeCleanups();
      for (TestObject& object : later) EXPECT_EQ(FindThreadObject(object.id), nullptr);
      OnStackFiberBuffer = nullptr;
    }).join();
    std::vector<TestObject*> expected;
    if (kept_past_the_budget) expected.push_back(&again);
    for (TestObject& object : later) expected.push_back(&object);
    EXPECT_EQ(after, ExpectedCleanups(expected, worker));
    TakeCleanups();
  }
}
#endif

// ---- Clean-ups that call back into the registry while their thread's objects drop.

// Where the ids live: small ones in the table's array, sparse ones in its tree.
enum class Ids { kArray, kTree };

class ReentrantCleanup : public ::testing::TestWithParam<std::tuple<Drop, Ids>> {
 protected:
  static Drop DropKind() { return std::get<0>(GetParam()); }
  // The n-th id of the case's kind; ascending with n.
  static uint32_t Id(uint32_t n) { return std::get<1>(GetParam()) == Ids::kArray ? n : SparseId(n); }
  TestObject one{Id(1)}, two{Id(2)}, three{Id(3)};
  DropResult StoreAllThenDrop(const std::function<void()>& more = {}) {
    return StoreThenDrop(DropKind(), [&] {
      Store(three);
      Store(one);
      Store(two);
      if (more) more();
    });
  }
};

TEST_P(ReentrantCleanup, LookupsSeeObjectsNotYetCleanedUpButNeverCleanedOnes) {
  std::vector<void*> seen;
  two.on_cleanup = [&](TestObject&) {
    for (uint32_t id : {Id(1), Id(2), Id(3)}) seen.push_back(FindThreadObject(id));
  };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &two, &three}, result.thread));
  EXPECT_EQ(seen, (std::vector<void*>{nullptr, nullptr, &three}));
}

TEST_P(ReentrantCleanup, DeletingOwnOrEarlierIdCallsNothingMore) {
  std::vector<int> statuses;
  two.on_cleanup = [&](TestObject&) {
    statuses.push_back(DeleteThreadObject(Id(2)));
    statuses.push_back(DeleteThreadObject(Id(1)));
  };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &two, &three}, result.thread));
  EXPECT_EQ(statuses, (std::vector<int>{1, 1}));
}

TEST_P(ReentrantCleanup, DeletingALaterIdCleansItUpOnceAtOnce) {
  one.on_cleanup = [&](TestObject&) { EXPECT_EQ(DeleteThreadObject(Id(3)), 1); };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &three, &two}, result.thread));
}

TEST_P(ReentrantCleanup, DeletingTheNextIdCleansItUpOnceAtOnce) {
  one.on_cleanup = [&](TestObject&) { EXPECT_EQ(DeleteThreadObject(Id(2)), 1); };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &two, &three}, result.thread));
}

TEST_P(ReentrantCleanup, ObjectsStoredByACleanupAreCleanedUpInAFurtherPass) {
  TestObject low{Id(0)}, high{Id(9)}, two_again{Id(2)};
  two.on_cleanup = [&](TestObject&) {
    Store(high);
    Store(two_again);
    Store(low);
    EXPECT_EQ(FindThreadObject(Id(9)), &high);
  };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups,
            ExpectedCleanups({&one, &two, &three, &low, &two_again, &high}, result.thread));
}

TEST_P(ReentrantCleanup, NestedFreeThreadObjectsCleansUpTheRestOnce) {
  TestObject later{Id(7)};
  one.on_cleanup = [&](TestObject&) {
    FreeThreadObjects();
    Store(later);  // the table is still usable inside the outer drop
  };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &two, &three, &later}, result.thread));
}

TEST_P(ReentrantCleanup, ReplacingAnObjectNotYetCleanedUpCleansUpTheReplacement) {
  TestObject three_again{Id(3)};
  one.on_cleanup = [&](TestObject&) { Store(three_again); };
  const DropResult result = StoreAllThenDrop();
  EXPECT_EQ(result.cleanups, ExpectedCleanups({&one, &two, &three_again}, result.thread));
}

TEST_P(ReentrantCleanup, CleanupThatKeepsStoringIsGivenUpAfterTheBoundedPasses) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer marks a thread finished in the thread library's last destructor
  // round and crashes if instrumented code runs after that, as it must here.
  if (DropKind() == Drop::kThreadEnd) GTEST_SKIP() << "needs every destructor round";
#endif
  std::vector<TestObject> generations(PTHREAD_DESTRUCTOR_ITERATIONS + 1, TestObject{Id(4)});
  size_t next = 1;
  void* left_stored = nullptr;
  for (auto& generation : generations) {
    generation.on_cleanup = [&](TestObject&) {
      if (next < generations.size()) Store(generations[next++]);
    };
  }
  const DropResult result = StoreThenDrop(DropKind(), [&] {
    Store(generations[0]);
    if (DropKind() == Drop::kFreeThreadObjects) {
      FreeThreadObjects();
      left_stored = FindThreadObject(Id(4));
      // Let the thread end with nothing stored.
      for (auto& generation : generations) generation.on_cleanup = nullptr;
      EXPECT_EQ(DeleteThreadObject(Id(4)), 1);
    }
  });
  std::vector<TestObject*> expected;
  for (int i = 0; i < PTHREAD_DESTRUCTOR_ITERATIONS; ++i) expected.push_back(&generations[i]);
  if (DropKind() == Drop::kFreeThreadObjects) {
    // Nothing is lost: the last object stays stored until deleted.
    expected.push_back(&generations.back());
    EXPECT_EQ(left_stored, &generations.back());
  }
  // With FreeThreadObjects the whole trace (the delete included) was taken in the thread.
  EXPECT_EQ(result.cleanups, ExpectedCleanups(expected, result.thread));
}

// A clean-up that stores again and drops again from inside the drop: every nested drop
// takes its passes from the one budget, so the chain stops after the bound however deep
// the clean-ups would go.
TEST_P(ReentrantCleanup, NestedDropsShareTheBoundOnPasses) {
  constexpr int kGiveUp = 10000;  // far past the bound: reached only if nesting is unbounded
  int cleanups = 0, depth = 0, deepest = 0;
  void* left_stored = nullptr;
  TestObject again{Id(5)};
  again.on_cleanup = [&](TestObject&) {
    ++cleanups;
    deepest = std::max(deepest, ++depth);
    if (cleanups < kGiveUp) {
      Store(again);
      FreeThreadObjects();
    }
    --depth;
  };
  StoreThenDrop(DropKind(), [&] {
    Store(again);
    if (DropKind() == Drop::kFreeThreadObjects) {
      FreeThreadObjects();
      left_stored = FindThreadObject(Id(5));
      again.on_cleanup = nullptr;
      DeleteThreadObject(Id(5));
    }
  });
  EXPECT_EQ(cleanups, PTHREAD_DESTRUCTOR_ITERATIONS);
  EXPECT_EQ(deepest, PTHREAD_DESTRUCTOR_ITERATIONS);
  if (DropKind() == Drop::kFreeThreadObjects) {
    EXPECT_EQ(left_stored, &again);
  }
}

// Many ids of the tree stored by a clean-up, while the pass has a later one of the tree
// still to take: each needs its pass number kept, in a map that must keep empty slots to
// stop its probes at. The drop takes the later id, then the new ones in the next pass.
// (In a child with a deadline: a map with every slot full would have the drop probe
// forever.)
TEST(FreeThreadObjects, ManyIdsOfTheTreeStoredByACleanupWaitForTheNextPass) {
  const auto result = vexatls_test::RunInChild(
      [] {
        static std::vector<uint32_t> cleaned;
        cleaned.reserve(32);
        static ThreadObjectCleanup record = [](void* object) {
          cleaned.push_back(*static_cast<uint32_t*>(object));
        };
        static uint32_t ids[18];
        for (uint32_t i = 0; i < 18; ++i) ids[i] = SparseId(i == 1 ? 100 : i);
        AddThreadObject(ids[0], &ids[0], [](void* object) {
          record(object);
          for (uint32_t i = 2; i < 18; ++i) AddThreadObject(ids[i], &ids[i], record);  // 16 new ones
        });
        AddThreadObject(ids[1], &ids[1], record);
        FreeThreadObjects();
        std::string line = "cleaned";
        for (uint32_t id : cleaned) {
          line += " " + std::to_string(std::find(ids, ids + 18, id) - ids);
        }
        vexatls_test::EmitLine(line);
      },
      std::chrono::seconds(60));
  EXPECT_EQ(vexatls_test::DescribeEnd(result), "exit 0");
  EXPECT_EQ(result.output, "cleaned 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
}

// ---- Drops nested in clean-ups, as the host sees them: how many clean-ups run. A nested
// drop goes on with the budget of the drop under way; one taken for a drop of its own
// would start afresh.

// A clean-up that stores its object again and drops through a function of the host's
// built without unwind tables: the unwinder cannot walk past that frame, and the call
// must still count as nested, whatever the chain above it. Without the shared budget the
// chain would go on until the clean-up gives up.
TEST(NestedDrop, ThroughAFunctionWithoutUnwindTablesSharesTheBudget) {
  static constexpr int kGiveUp = 64;
  static int cleanups;
  static TestObject again{5};
  cleanups = 0;
  again.on_cleanup = [](TestObject& self) {
    if (++cleanups >= kGiveUp) return;
    Store(self);
    CallWithoutUnwindTables(FreeThreadObjects);
  };
  void* left_stored = nullptr;
  std::thread([&] {
    Store(again);
    FreeThreadObjects();
    left_stored = FindThreadObject(again.id);
    again.on_cleanup = nullptr;
    DeleteThreadObject(again.id);
  }).join();
  TakeCleanups();
  EXPECT_EQ(cleanups, PTHREAD_DESTRUCTOR_ITERATIONS);
  EXPECT_EQ(left_stored, &again);
}

// A nested drop left by an exception, then another nested drop from the same pass: 1's
// clean-up drops and catches what 2's throws; 3's drops again, and 4 stores itself again
// each time it is cleaned up. The second nested drop still has the first pass under way
// on its call chain and goes on with what is left of the budget, the passes that neither
// the first pass nor the one 2 threw from used.
TEST(NestedDrop, ASecondOneAfterAnotherThrewGoesOnWithTheBudgetLeft) {
  TestObject one{1, [](TestObject&) { EXPECT_THROW(FreeThreadObjects(), std::runtime_error); }};
  TestObject two{2, [](TestObject&) { throw std::runtime_error("clean-up failed"); }};
  TestObject three{3, [](TestObject&) { FreeThreadObjects(); }};
  TestObject four{4, [](TestObject& self) { Store(self); }};
  std::thread::id worker;
  std::vector<CleanupEvent> cleanups;
  void* left_stored = nullptr;
  std::thread([&] {
    worker = std::this_thread::get_id();
    for (TestObject* object : {&one, &two, &three, &four}) Store(*object);
    FreeThreadObjects();
    cleanups = TakeCleanups();
    left_stored = FindThreadObject(4);
    four.on_cleanup = nullptr;
    DeleteThreadObject(4);
    TakeCleanups();
  }).join();
  std::vector<TestObject*> expected{&one, &two, &three};
  for (int pass = 2; pass < PTHREAD_DESTRUCTOR_ITERATIONS; ++pass) expected.push_back(&four);
  EXPECT_EQ(cleanups, ExpectedCleanups(expected, worker));
  EXPECT_EQ(left_stored, &four);
}

INSTANTIATE_TEST_SUITE_P(Drops, ReentrantCleanup,
                         ::testing::Combine(::testing::Values(Drop::kFreeThreadObjects, Drop::kThreadEnd),
                                            ::testing::Values(Ids::kArray, Ids::kTree)),
                         [](const auto& info) {
                           return DropName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Ids::kArray ? "ArrayIds" : "TreeIds");
                         });

// Clean-ups that make the table's array grow while a drop walks it: once while the pass
// is in the array (to 64 slots, always allowed), once while it is in the tree, where the
// growth (to 128 slots, allowed once 32 objects would lie below 128: the 30 ids the
// clean-up stores there and the tree's 110 and 120) moves ids the pass has not reached
// yet from the tree into the array. The pass must take every object stored before it
// began once, in ascending id order, and leave the new ones to the next pass.
class GrowthDuringADrop : public ::testing::TestWithParam<Drop> {};

TEST_P(GrowthDuringADrop, NeitherSkipsNorRepeatsAnObject) {
  std::vector<TestObject> objects;
  objects.reserve(128);
  auto make = [&](uint32_t id) -> TestObject& { return objects.emplace_back(id); };
  std::vector<TestObject*> dense, tree, stored_by_cleanups;
  const DropResult result = StoreThenDrop(GetParam(), [&] {
    for (uint32_t id = 0; id < 10; ++id) Store(*dense.emplace_back(&make(id)));
    // Too few objects yet for an array of 128 slots: these go to the tree.
    for (uint32_t id : {100u, 110u, 120u}) Store(*tree.emplace_back(&make(id)));
    for (uint32_t id = 10; id < 32; ++id) Store(*dense.emplace_back(&make(id)));
    TestObject& in_array = make(45);
    dense[5]->on_cleanup = [&](TestObject&) { Store(in_array); };
    stored_by_cleanups.push_back(&in_array);
    std::vector<TestObject*> below_128, far;
    for (uint32_t id = 70; id < 100; ++id) below_128.push_back(&make(id));
    for (uint32_t i = 0; i < 40; ++i) far.push_back(&make(1000 + i));
    tree[0]->on_cleanup = [&, far, below_128](TestObject&) {
      for (TestObject* object : far) Store(*object);
      for (TestObject* object : below_128) Store(*object);  // the last ones grow the array
    };
    for (TestObject* object : below_128) stored_by_cleanups.push_back(object);
    for (TestObject* object : far) stored_by_cleanups.push_back(object);
  });
  std::vector<TestObject*> expected = dense;
  expected.insert(expected.end(), tree.begin(), tree.end());
  expected.insert(expected.end(), stored_by_cleanups.begin(), stored_by_cleanups.end());
  EXPECT_EQ(result.cleanups, ExpectedCleanups(expected, result.thread));
}

// A clean-up that stores ids of the tree until the array grows over them: they move into
// the array, and still wait for the next pass, after 200, which the pass under way takes
// from the tree.
TEST_P(GrowthDuringADrop, IdsACleanupMovesIntoTheArrayWaitForTheNextPass) {
  std::vector<TestObject> objects;
  objects.reserve(64);
  std::vector<TestObject*> expected;
  const DropResult result = StoreThenDrop(GetParam(), [&] {
    for (uint32_t id = 0; id < 10; ++id) Store(*expected.emplace_back(&objects.emplace_back(id)));
    TestObject& grows = *expected.emplace_back(&objects.emplace_back(70));  // to the tree
    Store(grows);
    Store(*expected.emplace_back(&objects.emplace_back(200)));
    std::vector<TestObject*> stored;  // 71..101 go to the tree, 102 grows the array over them
    for (uint32_t id = 71; id <= 102; ++id) {
      stored.push_back(expected.emplace_back(&objects.emplace_back(id)));
    }
    grows.on_cleanup = [stored](TestObject&) {
      for (TestObject* object : stored) Store(*object);
    };
  });
  EXPECT_EQ(result.cleanups, ExpectedCleanups(expected, result.thread));
}

INSTANTIATE_TEST_SUITE_P(Drops, GrowthDuringADrop,
                         ::testing::Values(Drop::kFreeThreadObjects, Drop::kThreadEnd),
                         [](const auto& info) { return DropName(info.param); });

// ---- A clean-up that throws while FreeThreadObjects walks the table, at each position.

class ThrowingCleanup : public ::testing::TestWithParam<int> {};

TEST_P(ThrowingCleanup, ExceptionReachesCallerAndTheRestStayStored) {
  const int thrower = GetParam();
  std::vector<TestObject> objects{{10}, {20}, {30}};
  objects[thrower].on_cleanup = [](TestObject&) { throw std::runtime_error("cleanup failed"); };
  for (auto& object : objects) Store(object);

  EXPECT_THROW(FreeThreadObjects(), std::runtime_error);
  std::vector<TestObject*> cleaned;
  for (int i = 0; i <= thrower; ++i) cleaned.push_back(&objects[i]);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups(cleaned));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FindThreadObject(objects[i].id), i <= thrower ? nullptr : &objects[i]) << i;
  }

  FreeThreadObjects();
  std::vector<TestObject*> rest;
  for (int i = thrower + 1; i < 3; ++i) rest.push_back(&objects[i]);
  EXPECT_EQ(TakeCleanups(), ExpectedCleanups(rest));
}

INSTANTIATE_TEST_SUITE_P(Positions, ThrowingCleanup, ::testing::Values(0, 1, 2));

// A clean-up stores many sparse ids (for the next pass) and calls FreeThreadObjects,
// whose first clean-up throws; the clean-up catches the exception and returns. The pass
// that called it goes on, and the drop's next pass must take the ids the nested one did
// not reach: the drop cleans up everything, once, in id order, before it returns.
TEST(ThrowingCleanup, ANestedDropThatThrewLeavesNothingForTheOuterDropToSkip) {
  constexpr uint32_t kSparse = 200;  // more than a pass collects on its stack
  std::vector<TestObject> sparse;
  for (uint32_t i = 0; i < kSparse; ++i) sparse.emplace_back(SparseId(i));
  sparse[0].on_cleanup = [](TestObject&) { throw std::runtime_error("no"); };
  TestObject outer{1, [&](TestObject&) {
                     for (TestObject& object : sparse) Store(object);
                     EXPECT_THROW(FreeThreadObjects(), std::runtime_error);
                   }};
  std::thread::id worker;
  std::vector<CleanupEvent> by_the_drop;
  size_t left_stored = 0;
  std::thread([&] {
    worker = std::this_thread::get_id();
    Store(outer);
    FreeThreadObjects();
    by_the_drop = TakeCleanups();
    for (TestObject& object : sparse) left_stored += FindThreadObject(object.id) != nullptr;
    FreeThreadObjects();
  }).join();
  EXPECT_EQ(left_stored, 0u);
  std::vector<TestObject*> expected{&outer};
  for (TestObject& object : sparse) expected.push_back(&object);
  EXPECT_EQ(by_the_drop, ExpectedCleanups(expected, worker));
  EXPECT_EQ(TakeCleanups(), std::vector<CleanupEvent>{}) << "cleaned up later, or never";
}

// Calls FreeThreadObjects until a call returns without a clean-up throwing; returns how
// many threw.
uint32_t FreeRetryingAfterThrows() {
  uint32_t throws = 0;
  for (;;) {
    try {
      FreeThreadObjects();
      return throws;
    } catch (const std::runtime_error&) {
      ++throws;
    }
  }
}

// A host that retries until the table is empty: every object is cleaned up once, in id
// order, and the emptied table is released (the cycles below would otherwise grow the
// heap by a table each).
TEST(ThrowingCleanup, RetryingUntilEmptyCleansUpEachObjectOnceAndReleasesTheTable) {
  const bool counted = ExpectAllocationsCounted();
  constexpr uint32_t kObjects = 2000;
  std::vector<TestObject> objects;
  for (uint32_t i = 0; i < kObjects; ++i) {
    objects.push_back({kObjects - i, [](TestObject&) { throw std::runtime_error("no"); }});
  }
  std::thread([&, counted] {
    for (auto& object : objects) Store(object);
    EXPECT_EQ(FreeRetryingAfterThrows(), kObjects);
    std::vector<TestObject*> expected;
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) expected.push_back(&*it);
    EXPECT_EQ(TakeCleanups(), ExpectedCleanups(expected));

    static int dummy;
    auto cycle = [] {
      AddThreadObject(1, &dummy, [](void*) { throw std::runtime_error("no"); });
      AddThreadObject(2, &dummy, [](void*) {});
      EXPECT_THROW(FreeThreadObjects(), std::runtime_error);
      FreeThreadObjects();
    };
    const long before = vexatls_test::LiveAllocations();
    for (int i = 0; i < 1000; ++i) cycle();
    if (counted) {
      EXPECT_EQ(vexatls_test::LiveAllocations() - before, 0) << "blocks left behind";
    }
  }).join();
}

}  // namespace
