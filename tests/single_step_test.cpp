// SPDX-License-Identifier: MIT
// Lookups from a signal handler at every instruction of a change of the table: the
// thread single-steps (the processor's trap flag) through a store that grows the array
// over ids of the index, a store that grows the index, a store into the index's slot
// where a lookup of 0 stops, and a delete that shifts ids of the index back, and a SIGTRAP
// handler looks every watched id up after each instruction. An id below 64 must always be
// found (or, not stored, never); any other id may be missed while the call works on the
// table, but never answered with another object.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/index_ids.h"
#include "vexatls.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
#define VEXATLS_CAN_SINGLE_STEP 1
#endif

namespace {

struct Watched {
  uint32_t id;
  void* object;       // what is stored, before the call and after it
  void* other;        // what the call stores there instead, or null
};

std::vector<Watched> WatchedIds;  // set before stepping, read by the handler
std::atomic<long> Steps{0};
std::atomic<long> Wrong{0};
std::atomic<uint32_t> FirstWrongId{0};

[[maybe_unused]] void CheckLookups(int, siginfo_t*, void*) {
  ++Steps;
  for (const Watched& w : WatchedIds) {
    void* found = FindThreadObject(w.id);
    const bool right = found == w.object || (w.other != nullptr && found == w.other) ||
                       (found == nullptr && w.id >= 64);
    if (!right && Wrong++ == 0) FirstWrongId = w.id;
  }
}

void NoCleanup(void*) {}

#if VEXATLS_CAN_SINGLE_STEP
// Sets or clears the trap flag: from the next instruction on, each one raises SIGTRAP.
[[gnu::always_inline]] inline void SetTrapFlag(bool on) {
#if defined(__x86_64__)
  if (on) {
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
  } else {
    asm volatile("pushfq\n\tandq $~0x100, (%%rsp)\n\tpopfq" ::: "memory", "cc");
  }
#else
  if (on) {
    asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
  } else {
    asm volatile("pushfl\n\tandl $~0x100, (%%esp)\n\tpopfl" ::: "memory", "cc");
  }
#endif
}
#endif

// Runs `call` single-stepped, with lookups of `watched` after every instruction.
template <class Call>
void StepThrough(std::vector<Watched> watched, Call call) {
#if VEXATLS_CAN_SINGLE_STEP
  struct sigaction action = {};
  action.sa_sigaction = CheckLookups;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGTRAP, &action, nullptr), 0);
  WatchedIds = std::move(watched);
  Steps = 0;
  Wrong = 0;
  SetTrapFlag(true);
  call();
  SetTrapFlag(false);
  signal(SIGTRAP, SIG_DFL);
#else
  (void)watched;
  (void)call;
#endif
}

class SingleStep : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VEXATLS_CAN_SINGLE_STEP
    GTEST_SKIP() << "single-stepping needs x86 and no ThreadSanitizer or valgrind";
#endif
  }
  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_GT(Steps.load(), 50) << "the call was not stepped through";
    EXPECT_EQ(Wrong.load(), 0) << "first wrong lookup: id " << FirstWrongId.load();
  }
  int objects[256] = {};
  int stored = 0;
};

// The array grows from 64 slots to 128 over ids 100 to 119, which move there from the
// index: the capacity must not grow before the table points to the larger array.
TEST_F(SingleStep, AStoreThatGrowsTheArrayOverIdsOfTheIndex) {
  std::vector<Watched> watched;
  for (uint32_t id = 100; id < 120; ++id) {
    ASSERT_EQ(AddThreadObject(id, &objects[id], NoCleanup), 1);  // too few for 128 slots
    watched.push_back({id, &objects[id], nullptr});
  }
  for (uint32_t id = 0; id < 64; ++id) {
    ASSERT_EQ(AddThreadObject(id, &objects[id], NoCleanup), 1);
    watched.push_back({id, &objects[id], nullptr});
  }
  watched.push_back({64, nullptr, &stored});
  StepThrough(watched, [&] { AddThreadObject(64, &stored, NoCleanup); });
  EXPECT_EQ(FindThreadObject(64), &stored);
  EXPECT_EQ(FindThreadObject(100), &objects[100]);
}

// A store that grows the index: every id in it moves to the larger one.
TEST_F(SingleStep, AStoreThatGrowsTheIndex) {
  std::vector<Watched> watched;
  for (uint32_t id = 0; id < 8; ++id) {
    ASSERT_EQ(AddThreadObject(id, &objects[id], NoCleanup), 1);
    watched.push_back({id, &objects[id], nullptr});
  }
  for (uint32_t k = 0; k < 16; ++k) {  // a full index of 32 slots
    const uint32_t id = 0x50000000u + k * 0x10001u;
    ASSERT_EQ(AddThreadObject(id, &objects[8 + k], NoCleanup), 1);
    watched.push_back({id, &objects[8 + k], nullptr});
  }
  watched.push_back({0x60000000u, nullptr, &stored});
  StepThrough(watched, [&] { AddThreadObject(0x60000000u, &stored, NoCleanup); });
  EXPECT_EQ(FindThreadObject(0x60000000u), &stored);
}

// A table without an array looks id 0 up in the index, where key 0 marks an empty slot:
// the lookup stops at the first empty slot from 0's home slot, 0, and answers its object,
// null. A store into slot 0 must write its key before its object, or a lookup of 0 in
// between answers the new object.
TEST_F(SingleStep, AStoreIntoTheSlotWhereALookupOfZeroStopsNeverAnswersIt) {
  std::vector<Watched> watched{{0, nullptr, nullptr}};
  for (uint32_t k = 0; k < 3; ++k) {  // only ids of the index: the table has no array
    const uint32_t id = 0x50000000u + k * 0x10001u;
    ASSERT_EQ(AddThreadObject(id, &objects[k], NoCleanup), 1);
    watched.push_back({id, &objects[k], nullptr});
  }
  const uint32_t at_slot_zero = vexatls_test::IdWithHashAfter(0);  // hash 1: home slot 0 at every size
  watched.push_back({at_slot_zero, nullptr, &stored});
  StepThrough(watched, [&] { AddThreadObject(at_slot_zero, &stored, NoCleanup); });
  EXPECT_EQ(FindThreadObject(at_slot_zero), &stored);
  EXPECT_EQ(FindThreadObject(0), nullptr);
}

// A delete at the start of a run of ids that share a home slot: the ones after it shift
// back, one by one.
TEST_F(SingleStep, ADeleteThatShiftsIdsOfTheIndexBack) {
  std::vector<Watched> watched;
  for (uint32_t id = 0; id < 8; ++id) {
    ASSERT_EQ(AddThreadObject(id, &objects[id], NoCleanup), 1);
    watched.push_back({id, &objects[id], nullptr});
  }
  const uint32_t first = 0x70000000u;
  for (uint32_t k = 0; k < 6; ++k) {
    const uint32_t id = vexatls_test::IdWithHashAfter(first, k);
    ASSERT_EQ(AddThreadObject(id, &objects[8 + k], NoCleanup), 1);
    watched.push_back({id, k == 0 ? nullptr : &objects[8 + k], k == 0 ? &objects[8] : nullptr});
  }
  StepThrough(watched, [&] { DeleteThreadObject(first); });
  EXPECT_EQ(FindThreadObject(first), nullptr);
  EXPECT_EQ(FindThreadObject(vexatls_test::IdWithHashAfter(first, 5)), &objects[13]);
}

// A drop of the index's ids: the pass clears slot after slot in ascending id order; a
// clean-up's store of a new id settles the cleared slots first (some ids share their home
// slot, so settling shifts ids back); the pass after it empties the index and resets its
// keys at once. A dense id stores itself again in every pass, so that the table outlives
// the drop: a handler must not interrupt the release of a thread's table.
TEST_F(SingleStep, ADropThatClearsTheIndexSettlesItAndResetsIt) {
  static uint32_t NewId;
  static int* NewObject;
  static int KeptObject;
  NewId = 0x7F000000u;
  NewObject = &stored;
  std::vector<Watched> watched;
  static void (*const store_again)(void*) = [](void*) { AddThreadObject(3, &KeptObject, store_again); };
  AddThreadObject(3, &KeptObject, store_again);  // not watched: each pass takes it a moment
  // 24 ids in one run of the index; the store comes from the clean-up of the middle one
  // (in id order), when half the run is cleared and the other half probes past it.
  const uint32_t first = 0x70000000u;
  std::vector<uint32_t> run;
  for (uint32_t k = 0; k < 24; ++k) run.push_back(vexatls_test::IdWithHashAfter(first, k));
  std::vector<uint32_t> in_order = run;
  std::sort(in_order.begin(), in_order.end());
  static int CleanedUp;
  CleanedUp = 0;
  for (uint32_t k = 0; k < 24; ++k) {
    const bool storing = run[k] == in_order[12];
    ASSERT_EQ(AddThreadObject(run[k], &objects[k], storing ? [](void*) {
                                ++CleanedUp;
                                AddThreadObject(NewId, NewObject, [](void*) { ++CleanedUp; });
                              } : [](void*) { ++CleanedUp; }), 1);
    watched.push_back({run[k], &objects[k], nullptr});  // found until its clean-up, then null
  }
  watched.push_back({NewId, nullptr, &stored});
  StepThrough(watched, [&] { FreeThreadObjects(); });
  EXPECT_EQ(CleanedUp, 25) << "every id of the run and the new one, each once";
  for (uint32_t id : run) EXPECT_EQ(FindThreadObject(id), nullptr) << id;
  EXPECT_EQ(FindThreadObject(NewId), nullptr);
  EXPECT_EQ(FindThreadObject(3), &KeptObject);  // stored past the passes: the table stayed
  AddThreadObject(3, &KeptObject, NoCleanup);
  DeleteThreadObject(3);
}

}  // namespace
