// SPDX-License-Identifier: MIT
// The key and table paths of the registry, against a stand-in thread-local storage layer
// that hands out key 0, refuses keys and fails stores on request. Each case scripts the
// process's one registry key, so each needs a process of its own, as ctest runs them.
#include "registry/thread_object_map.h"
#include "registry/thread_object_key.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "registry/lifecycle.h"
#include "support/steps.h"
#include "support/tls_double.h"
#include "support/trace.h"
#include "tls/tls.h"
#include "vexatls.h"
#include "vexatls.hpp"

// Allocations not yet freed, over the whole process: operator new and delete are
// replaced to count them, so that a table left behind shows in a plain build too.
std::atomic<long> LiveAllocations{0};

void* operator new(std::size_t size) {
  using New = void* (*)(std::size_t);
  static const New next =
      reinterpret_cast<New>(dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"));
  void* memory = next(size);
  ++LiveAllocations;
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  --LiveAllocations;
  using Delete = void (*)(void*);
  static const Delete next = reinterpret_cast<Delete>(dlsym(RTLD_NEXT, "_ZdlPv"));
  next(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

namespace tls = vexatls_test::tls_double;
using vexatls::ThreadObjectKey;
using Keys = std::vector<uint32_t>;

uint32_t PublishedKey() { return ThreadObjectKey.load(); }

TEST(KeyPublication, KeyZeroIsGivenBackAndTheNextKeyIsPublished) {
  tls::ScriptKeys({0u, 7u});
  int a;
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(FindThreadObject(1), &a);
  EXPECT_EQ(tls::CreatedKeys(), (Keys{0, 7}));
  EXPECT_EQ(tls::DeletedKeys(), (Keys{0}));
  EXPECT_EQ(PublishedKey(), 7u);
}

TEST(KeyPublication, KeyZeroThenRefusalYieldsNoTableAndTheNextCallTriesAgain) {
  tls::ScriptKeys({0u, std::nullopt});
  int a;
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);  // 0 stays reserved for "shut down"
  EXPECT_EQ(tls::DeletedKeys(), (Keys{0}));
  EXPECT_EQ(tls::LiveKeys(), Keys{});
  EXPECT_EQ(PublishedKey(), 0u);
  EXPECT_EQ(FindThreadObject(1), nullptr);  // nothing was stored
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(tls::CreatedKeys(), (Keys{0, 100}));
  EXPECT_EQ(PublishedKey(), 100u);
  EXPECT_EQ(FindThreadObject(1), &a);
}

TEST(KeyPublication, RefusedKeyStoresNothingUntilAKeyCanBeMade) {
  tls::ScriptKeys({std::nullopt, std::nullopt});
  int a;
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(FindThreadObject(1), nullptr);
  EXPECT_EQ(tls::CreateCalls(), 1) << "a lookup makes no key";
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(tls::CreateCalls(), 2);
  EXPECT_EQ(PublishedKey(), 0u);
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(FindThreadObject(1), &a);
  EXPECT_EQ(PublishedKey(), 100u);
}

TEST(KeyPublication, RacingFirstCallsPublishOneKeyAndGiveTheOthersBack) {
  constexpr int kNumThreads = 4;
  // Hold every thread inside key creation until all have made a key, so that all of
  // them reach the compare-and-swap with a key of their own.
  std::mutex mutex;
  std::condition_variable all_created;
  int created = 0;
  tls::SetCreateHook([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (++created == kNumThreads) all_created.notify_all();
    all_created.wait(lock, [&] { return created >= kNumThreads; });
  });
  std::vector<int> objects(kNumThreads);
  std::vector<void*> found(kNumThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kNumThreads; ++t) {
    threads.emplace_back([&, t] {
      AddThreadObject(1, &objects[t], nullptr);
      found[t] = FindThreadObject(1);
    });
  }
  for (auto& thread : threads) thread.join();
  tls::SetCreateHook(nullptr);

  EXPECT_EQ(tls::CreatedKeys().size(), size_t{kNumThreads});
  EXPECT_EQ(tls::DeletedKeys().size(), size_t{kNumThreads - 1});
  EXPECT_EQ(tls::LiveKeys(), Keys{PublishedKey()});
  for (int t = 0; t < kNumThreads; ++t) EXPECT_EQ(found[t], &objects[t]) << t;
}

TEST(TableCreation, FailedStoreOfANewTableStoresNothingAndIsRetried) {
  int a;
  ASSERT_EQ(AddThreadObject(1, &a, nullptr), 1);  // the key, so that only the table is made below
  FreeThreadObjects();
  tls::FailNextSets(1);
  const long live = LiveAllocations.load();
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(LiveAllocations.load(), live) << "the table the slot could not take is freed";
  EXPECT_EQ(vexatls::GetTlsValue(PublishedKey()), nullptr);
  EXPECT_EQ(FindThreadObject(1), nullptr);
  EXPECT_EQ(AddThreadObject(1, &a, nullptr), 1);
  EXPECT_EQ(FindThreadObject(1), &a);
}

// Only a store makes the key and a thread's table: a lookup, a delete or a drop on a
// thread that holds nothing leaves nothing behind (at a thread's very end too, where
// nothing would free a table made then).
TEST(TableCreation, FindDeleteAndFreeCreateNeitherKeyNorTable) {
  EXPECT_EQ(FindThreadObject(3), nullptr);
  EXPECT_EQ(DeleteThreadObject(3), 1);
  FreeThreadObjects();
  EXPECT_EQ(tls::CreateCalls(), 0);

  int a;
  ASSERT_EQ(AddThreadObject(1, &a, nullptr), 1);  // the key now exists
  void* slot = &slot;
  std::thread([&] {
    const long live = LiveAllocations.load();
    EXPECT_EQ(FindThreadObject(1), nullptr);
    EXPECT_EQ(DeleteThreadObject(1), 1);
    FreeThreadObjects();
    EXPECT_EQ(FindThreadObject(1), nullptr);
    EXPECT_EQ(LiveAllocations.load(), live);
    slot = vexatls::GetTlsValue(PublishedKey());
  }).join();
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(tls::CreateCalls(), 1);
}

TEST(ThreadEnd, FailingToPutTheTableBackStillCleansUpEverythingInOrder) {
  using vexatls_test::TestObject;
  void* seen = &seen;
  TestObject one{1}, two{2, [&](TestObject&) { seen = FindThreadObject(3); }}, three{3};
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    for (TestObject* object : {&three, &one, &two}) {
      ASSERT_EQ(AddThreadObject(object->id, object, vexatls_test::RecordCleanup), 1);
    }
    tls::FailNextSets(1);  // the destructor's first store: putting the table back
  }).join();
  EXPECT_EQ(vexatls_test::TakeCleanups(), vexatls_test::ExpectedCleanups({&one, &two, &three}, worker));
  EXPECT_EQ(seen, nullptr);  // the clean-ups ran without the table in the slot
}

// A clean-up throws out of FreeThreadObjects; the retry empties the table, so the table
// goes and the slot is left empty, as after any complete drop.
TEST(TableRelease, ASecondDropAfterAThrowingCleanupEmptiesTheSlot) {
  static int object;
  ASSERT_EQ(AddThreadObject(1, &object, [](void*) { throw 1; }), 1);
  ASSERT_EQ(AddThreadObject(2, &object, nullptr), 1);
  EXPECT_THROW(FreeThreadObjects(), int);
  EXPECT_NE(vexatls::GetTlsValue(PublishedKey()), nullptr);
  FreeThreadObjects();
  EXPECT_EQ(vexatls::GetTlsValue(PublishedKey()), nullptr);
  EXPECT_EQ(vexatls::CurrentThreadObjectMap, nullptr);
  EXPECT_EQ(FindThreadObject(2), nullptr);
}

// ---- The table's array and pass numbers, seen from inside.

vexatls::ThreadObjectMap* CallingThreadsTable() {
  return static_cast<vexatls::ThreadObjectMap*>(vexatls::GetTlsValue(PublishedKey()));
}

// A replacement is no new object: it must not make the array grow past four slots per
// object held.
TEST(ArrayGrowth, ReplacingAnObjectInTheIndexDoesNotGrowTheArray) {
  static int object, other;
  for (uint32_t id = 0; id < 30; ++id) ASSERT_EQ(AddThreadObject(id, &object, nullptr), 1);
  ASSERT_EQ(AddThreadObject(100, &object, nullptr), 1);  // 31 objects: too few for 128 slots
  ASSERT_EQ(CallingThreadsTable()->array.capacity, 32u);
  ASSERT_EQ(AddThreadObject(100, &other, nullptr), 1);  // 31 objects still
  EXPECT_EQ(CallingThreadsTable()->array.capacity, 32u);
  EXPECT_EQ(FindThreadObject(100), &other);
}

// The growth rule counts the ids the array would hold, not every id the table holds:
// many large ids do not make a small one grow the array past four slots per such id.
TEST(ArrayGrowth, LargeIdsInTheIndexDoNotCountTowardsGrowingTheArray) {
  static int object;
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(AddThreadObject(0x10000000u + i * 977, &object, nullptr), 1);
  for (uint32_t id = 0; id < 10; ++id) ASSERT_EQ(AddThreadObject(id, &object, nullptr), 1);
  ASSERT_EQ(AddThreadObject(1000, &object, nullptr), 1);  // 1,024 slots for 11 objects: no
  EXPECT_EQ(CallingThreadsTable()->array.capacity, 16u);
  EXPECT_EQ(FindThreadObject(1000), &object);
  // Enough ids below 2,048 make the array take them all.
  for (uint32_t id = 1001; id < 2030; ++id) ASSERT_EQ(AddThreadObject(id, &object, nullptr), 1);
  EXPECT_EQ(CallingThreadsTable()->array.capacity, 2048u);
  for (uint32_t id = 1000; id < 2030; ++id) ASSERT_EQ(FindThreadObject(id), &object) << id;
  EXPECT_EQ(CallingThreadsTable()->index.count, 1000u);
}

// The growth rule at its edges, each case on a fresh thread: what the table holds, what
// was deleted again, then the one new id whose store decides, and the array's capacity
// after it. The count must see deletions from the index (of ids below the bound, whose
// bit lengths it counts), take the new id for one of the objects, and let exactly one
// object per four slots suffice.
struct GrowthCase {
  const char* name;
  std::vector<uint32_t> stored;   // in this order
  std::vector<uint32_t> deleted;  // afterwards
  uint32_t id;                    // then stored
  uint32_t capacity;              // the array's capacity after that store
};

std::vector<uint32_t> IdRange(uint32_t first, uint32_t end, uint32_t step = 1) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id < end; id += step) ids.push_back(id);
  return ids;
}

std::vector<uint32_t> Joined(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  return ids;
}

TEST(ArrayGrowth, TheNewIdAndTheIndexsIdsBelowTheBoundAreCountedExactly) {
  const GrowthCase cases[] = {
      {"ids of 64..127 stored and deleted from the index count no longer: 11 objects, too few "
       "for 128 slots",
       Joined({IdRange(0x10000000u, 0x10000000u + 1000 * 977, 977), IdRange(64, 94), IdRange(0, 10)}),
       IdRange(64, 94), 100, 16},
      {"30 in the array, 100 in the index and the new 101: 32 objects, one per four of 128 slots",
       Joined({IdRange(0, 30), {100}}), {}, 101, 128},
  };
  for (const GrowthCase& c : cases) {
    uint32_t capacity = 0;
    void* found = nullptr;
    std::thread([&] {
      static int object;
      for (uint32_t id : c.stored) ASSERT_EQ(AddThreadObject(id, &object, nullptr), 1);
      for (uint32_t id : c.deleted) ASSERT_EQ(DeleteThreadObject(id), 1);
      ASSERT_EQ(AddThreadObject(c.id, &object, nullptr), 1);
      capacity = CallingThreadsTable()->array.capacity;
      found = FindThreadObject(c.id);
    }).join();
    EXPECT_EQ(capacity, c.capacity) << c.name;
    EXPECT_NE(found, nullptr) << c.name;
  }
}

// A new id just above the array, either side of the growth rule's edge: the array grows
// when it would then hold one object for every four slots, and only then (a store that
// bypasses the rule for ids too large to grow the array must not take these).
TEST(ArrayGrowth, ANewIdAtTheEdgeOfTheRuleGrowsTheArrayExactlyWhenItShould) {
  static int object;
  struct Case {
    uint32_t dense;     // ids 0 to dense - 1 stored first
    uint32_t id;        // then this one
    uint32_t capacity;  // the array's capacity afterwards
  };
  const Case cases[] = {
      {64, 100, 128},  // 65 objects for 128 slots (the large id is not below them)
      {64, 255, 256},  // 65 for 256: 260 >= 256
      {64, 260, 64},   // 65 for 512: to the index
      {31, 127, 128},  // 32 for 128: exactly one in four
      {31, 128, 32},   // 32 for 256: to the index
  };
  constexpr uint32_t kLarge = 0x40000000;  // in the index, so that it has room for one more
  for (const Case& c : cases) {
    ASSERT_EQ(AddThreadObject(kLarge, &object, nullptr), 1);
    for (uint32_t id = 0; id < c.dense; ++id) ASSERT_EQ(AddThreadObject(id, &object, nullptr), 1);
    ASSERT_EQ(AddThreadObject(c.id, &object, nullptr), 1);
    EXPECT_EQ(CallingThreadsTable()->array.capacity, c.capacity) << c.dense << " then " << c.id;
    EXPECT_EQ(CallingThreadsTable()->index.count, c.capacity > c.id ? 1u : 2u) << c.dense << " then " << c.id;
    EXPECT_EQ(FindThreadObject(c.id), &object) << c.dense << " then " << c.id;
    FreeThreadObjects();
  }
}

// Retries after a clean-up that throws at a lower id every time leave a later object to
// pass after pass; after 2^31 of them (2^15 for an id in the index, which keeps 16 bits
// of its pass number) its pass number would compare as a future one.
class PassNumbers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PassNumbers, AnObjectLeftThroughEveryPassIsStillTakenAfterTheWindowOfPasses) {
  static bool keep_throwing = true;
  static int first;
  static void (*throw_again)(void*) = [](void*) {
    if (!keep_throwing) return;
    AddThreadObject(0, &first, throw_again);
    throw 1;
  };
  const uint32_t id = GetParam();
  vexatls_test::TestObject tracked{id};
  ASSERT_EQ(AddThreadObject(id, &tracked, vexatls_test::RecordCleanup), 1);
  ASSERT_EQ(AddThreadObject(0, &first, throw_again), 1);
  EXPECT_THROW(FreeThreadObjects(), int);
  // What 2^31 + 2^15 more retries, each stopped by the throw, would leave.
  CallingThreadsTable()->passes += (uint32_t{1} << 31) | (uint32_t{1} << 15);
  keep_throwing = false;
  FreeThreadObjects();
  EXPECT_EQ(vexatls_test::TakeCleanups(), vexatls_test::ExpectedCleanups({&tracked}));
  EXPECT_EQ(FindThreadObject(id), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ids, PassNumbers, ::testing::Values(10u, 0x40000000u),
                         [](const auto& info) { return info.param < 64 ? "Array" : "Index"; });

// Between two drops, once the pass count has come far, every object is renumbered: the
// array's and the index's alike, or the one left out is never taken again.
TEST_P(PassNumbers, RenumberingBetweenDropsTakesEveryObject) {
  const uint32_t id = GetParam();
  ASSERT_EQ(AddThreadObject(id + 1, nullptr, nullptr), 1);  // makes the table
  ASSERT_EQ(DeleteThreadObject(id + 1), 1);
  CallingThreadsTable()->passes = (uint32_t{1} << 30) + 5;  // past the point of renumbering
  vexatls_test::TestObject tracked{id};
  ASSERT_EQ(AddThreadObject(id, &tracked, vexatls_test::RecordCleanup), 1);
  FreeThreadObjects();
  EXPECT_EQ(vexatls_test::TakeCleanups(), vexatls_test::ExpectedCleanups({&tracked}));
}

// A drop left by longjmp leaves its pass count behind; at the thread's end, far past the
// window, every object must still be taken.
jmp_buf LeftDrop;

TEST_P(PassNumbers, ThreadEndAfterADropLeftByLongjmpFarPastTheWindowTakesEveryObject) {
  const uint32_t id = GetParam() == 10 ? 11 : GetParam();
  vexatls_test::TestObject tracked{id};
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    static int first;
    ASSERT_EQ(AddThreadObject(id, &tracked, vexatls_test::RecordCleanup), 1);
    ASSERT_EQ(AddThreadObject(10, &first, [](void*) { longjmp(LeftDrop, 1); }), 1);
    if (setjmp(LeftDrop) == 0) FreeThreadObjects();
    CallingThreadsTable()->passes += (uint32_t{1} << 31) | (uint32_t{1} << 15);
  }).join();
  EXPECT_EQ(vexatls_test::TakeCleanups(), vexatls_test::ExpectedCleanups({&tracked}, worker));
}

// ---- The shutdown step racing a thread's first call.

// The worker's first call has made a key but not yet published it when the shutdown step
// runs on main: the call must fail, and its key must go back instead of being published.
TEST(Shutdown, AFirstCallRacingTheShutdownStepPublishesNoKeyAndFails) {
  // The worker's call must be the one that makes the key (ctest runs each case in a
  // process of its own); after an earlier case it would never reach key creation.
  ASSERT_EQ(PublishedKey(), vexatls::NoThreadObjectKey) << "needs a process of its own";
  vexatls_test::Steps steps;  // 1: the worker is inside key creation; 2: the shutdown step has run
  tls::SetCreateHook([&] {
    vexatls_test::ReachStep(steps, 1);
    vexatls_test::WaitForStep(steps, 2);
  });
  int a;
  int added = -1, added_again = -1;
  void* found = &found;
  std::thread worker([&] {
    added = AddThreadObject(1, &a, nullptr);
    found = FindThreadObject(1);
    added_again = AddThreadObject(1, &a, nullptr);
  });
  vexatls_test::WaitForStep(steps, 1);
  vexatls::RunShutdownStep();
  vexatls_test::ReachStep(steps, 2);
  worker.join();
  tls::SetCreateHook(nullptr);

  EXPECT_EQ(added, 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(added_again, 0);
  EXPECT_EQ(tls::CreateCalls(), 1);
  EXPECT_EQ(tls::LiveKeys(), Keys{});
  EXPECT_FALSE(vexatls::IsOpenKey(PublishedKey()));
}

TEST(Shutdown, RunningTheStepAgainDoesNothing) {
  vexatls_test::TestObject one{1};
  ASSERT_EQ(AddThreadObject(1, &one, vexatls_test::RecordCleanup), 1);
  vexatls::RunShutdownStep();
  EXPECT_EQ(vexatls_test::TakeCleanups(), vexatls_test::ExpectedCleanups({&one}));
  vexatls::RunShutdownStep();
  EXPECT_EQ(vexatls_test::TakeCleanups(), std::vector<vexatls_test::CleanupEvent>{});
  EXPECT_EQ(AddThreadObject(1, &one, vexatls_test::RecordCleanup), 0);
}

// ---- ThreadObject<T>::Reset when the registry cannot store.

struct Counted {
  static inline int deleted = 0;
  ~Counted() { ++deleted; }
};

enum class Refusal { kNoKeyLeft, kShutDown };

class ResetRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ResetRefused, DeletesTheObjectItCouldNotStore) {
  vexatls::ThreadObject<Counted> handle;
  if (GetParam() == Refusal::kNoKeyLeft) {
    tls::ScriptKeys({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  } else {
    vexatls::RunShutdownStep();
  }
  Counted::deleted = 0;
  EXPECT_FALSE(handle.Reset(new Counted));
  EXPECT_EQ(Counted::deleted, 1);
  EXPECT_EQ(handle.Get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ResetRefused,
                         ::testing::Values(Refusal::kNoKeyLeft, Refusal::kShutDown),
                         [](const auto& info) {
                           return info.param == Refusal::kNoKeyLeft ? "NoKeyLeft" : "ShutDown";
                         });

// ThreadObject<T>::GetOrCreate when the registry cannot store: it returns null and leaves
// nothing behind. Shut down, it makes nothing; with no key left, what its factory made
// is deleted, through the handle's deleter.
struct CountingDelete {
  static inline int deletions = 0;
  void operator()(Counted* object) const {
    ++deletions;
    delete object;
  }
};

class GetOrCreateRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(GetOrCreateRefused, ReturnsNullAndLeavesNoObjectMade) {
  int made = 0;
  vexatls::ThreadObject<Counted, CountingDelete> handle([&made] {
    ++made;
    return new Counted;
  });
  if (GetParam() == Refusal::kNoKeyLeft) {
    tls::ScriptKeys(std::vector<std::optional<uint32_t>>(16, std::nullopt));
  } else {
    vexatls::RunShutdownStep();
  }
  Counted::deleted = 0;
  EXPECT_EQ(handle.GetOrCreate(), nullptr);
  EXPECT_EQ(handle.operator->(), nullptr);
  EXPECT_EQ(handle.Get(), nullptr);
  EXPECT_EQ(made, GetParam() == Refusal::kShutDown ? 0 : 2);
  EXPECT_EQ(CountingDelete::deletions, made);
  EXPECT_EQ(Counted::deleted, made);
}

INSTANTIATE_TEST_SUITE_P(Refusals, GetOrCreateRefused,
                         ::testing::Values(Refusal::kNoKeyLeft, Refusal::kShutDown),
                         [](const auto& info) {
                           return info.param == Refusal::kNoKeyLeft ? "NoKeyLeft" : "ShutDown";
                         });

}  // namespace
