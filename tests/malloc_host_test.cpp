// SPDX-License-Identifier: MIT
// A host whose malloc and free call into the registry: the program replaces calloc and
// free (forwarding to the C library's own) with ones that, when a thread asks, look an
// object up first or drop the thread's objects, as a tracking, sampling or caching
// allocator that keeps its per-thread state in the registry does. The thread library
// allocates with calloc when a thread first stores a value under a key past its first
// block of keys, and frees that block after the last round of key destructors. Every
// table the registry makes must be freed by the thread's end, and no call may hang.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "vexatls.h"

extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* memory);

namespace {

std::atomic<long> Live{0};  // operator new allocations not yet freed
thread_local bool LookUpInCalloc = false;
thread_local bool InHook = false;
thread_local long CallocLookups = 0;
thread_local bool LookUpInFree = false;
thread_local bool DropInFree = false;
thread_local long FreeCalls = 0;
std::atomic<long> EndLookups{0};

}  // namespace

extern "C" void free(void* memory) {
  // No guard against re-entry: the host's free runs again for whatever the registry, or
  // the C library on its behalf, frees in between.
  if (DropInFree) {
    ++FreeCalls;
    FreeThreadObjects();
  }
  if (LookUpInFree) {
    ++EndLookups;
    FindThreadObject(0x7FFFFFF0u);
  }
  __libc_free(memory);
}

extern "C" void* calloc(size_t count, size_t size) {
  if (LookUpInCalloc && !InHook) {
    InHook = true;
    ++CallocLookups;
    FindThreadObject(0x7FFFFFF0u);
    InHook = false;
  }
  return __libc_calloc(count, size);
}

void* operator new(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  ++Live;
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  --Live;
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

TEST(MallocLookingUp, ALookupWhileTheThreadLibraryStoresTheFirstTableMakesNoTableThatIsLost) {
  // Keys enough that the registry's lies past the thread library's first block of them.
  std::vector<pthread_key_t> keys(40);
  for (pthread_key_t& key : keys) ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  ASSERT_EQ(AddThreadObject(1, nullptr, nullptr), 1);  // publishes the registry's key
  FreeThreadObjects();
  static int object;
  for (int round = 0; round < 3; ++round) {
    const long before = Live.load();
    long lookups = 0;
    std::thread([&] {
      LookUpInCalloc = true;
      ASSERT_EQ(AddThreadObject(5, &object, nullptr), 1);
      LookUpInCalloc = false;
      EXPECT_EQ(FindThreadObject(5), &object);
      lookups = CallocLookups;
    }).join();
    const long left = Live.load() - before;
    EXPECT_GT(lookups, 0) << "the thread library allocated nothing: no case";
    EXPECT_EQ(left, 0) << "allocations left by thread " << round;
  }
  for (pthread_key_t key : keys) pthread_key_delete(key);
}

// A free that drops the thread's objects, as a caching allocator flushing its per-thread
// cache does: called from the clean-ups' own frees, so each drop it makes is nested in
// the drop under way. On the main thread, on a worker through FreeThreadObjects, and at
// a worker's end; every object is cleaned up once and nothing hangs.
enum class Where { kMainThread, kWorker, kThreadEnd };

class FreeDropping : public ::testing::TestWithParam<Where> {};

void FreeTheObject(void* object) { std::free(object); }

// Stores objects under dense and sparse ids, each cleaned up with free.
void StoreMallocedObjects() {
  for (uint32_t id : {0u, 1u, 2u, 70u, 0x40000000u, 0x80000001u}) {
    ASSERT_EQ(AddThreadObject(id, std::malloc(16), FreeTheObject), 1);
  }
}

TEST_P(FreeDropping, EveryDropEndsAndCleansUpEverything) {
  const Where where = GetParam();
  const auto result = vexatls_test::RunInChild(
      [where] {
        std::string outcome = "ended";
        auto run = [&] {
          StoreMallocedObjects();
          DropInFree = true;
          if (where == Where::kThreadEnd) return;  // dropped at the thread's end
          FreeThreadObjects();
          DropInFree = false;
          if (FreeCalls == 0) outcome = "free never ran";
          for (uint32_t id : {0u, 70u, 0x80000001u}) {
            if (FindThreadObject(id) != nullptr) outcome = "objects left";
          }
        };
        if (where == Where::kMainThread) {
          run();
        } else {
          std::thread(run).join();
        }
        vexatls_test::EmitLine(outcome);
      },
      std::chrono::seconds(30));
  EXPECT_FALSE(result.hung) << "a drop from the host's free hangs";
  EXPECT_EQ(result.output, "ended\n") << vexatls_test::DescribeEnd(result);
}

INSTANTIATE_TEST_SUITE_P(Threads, FreeDropping,
                         ::testing::Values(Where::kMainThread, Where::kWorker, Where::kThreadEnd),
                         [](const auto& info) {
                           return info.param == Where::kMainThread ? "MainThread"
                                  : info.param == Where::kWorker   ? "Worker"
                                                                   : "ThreadEnd";
                         });

// A lookup at a thread's very end, after the registry's key destructor has run: from the
// host's free, which the thread library calls for a block of the host's own keys after
// the last destructor round, and from another key's destructor in its last round. It
// finds nothing and leaves no table behind.
pthread_key_t Relooking;
int RelookRounds = 0;
void LookUpInEveryRound(void* value) {
  FindThreadObject(5);
  if (++RelookRounds < PTHREAD_DESTRUCTOR_ITERATIONS) pthread_setspecific(Relooking, value);
}

TEST(LookupAtTheThreadsVeryEnd, FindsNothingAndLeavesNoTable) {
  // The registry's key before the other one, so that in every destructor round the
  // registry's destructor runs first and the other's lookup comes after it.
  ASSERT_EQ(AddThreadObject(5, nullptr, nullptr), 1);
  FreeThreadObjects();
  std::vector<pthread_key_t> keys(40);
  for (pthread_key_t& key : keys) ASSERT_EQ(pthread_key_create(&key, nullptr), 0);
  ASSERT_EQ(pthread_key_create(&Relooking, LookUpInEveryRound), 0);
  static int object;
  for (const bool from_free : {true, false}) {
    const long before = Live.load();
    const long lookups_before = EndLookups.load();
    RelookRounds = 0;
    std::thread([&] {
      for (pthread_key_t key : keys) pthread_setspecific(key, &object);  // past the first block
      ASSERT_EQ(AddThreadObject(5, &object, nullptr), 1);
      if (from_free) {
        LookUpInFree = true;
      } else {
        pthread_setspecific(Relooking, &object);
      }
    }).join();
    const char* where = from_free ? "from free" : "from a key destructor";
    if (from_free) {
      EXPECT_GT(EndLookups.load(), lookups_before) << "free was never called at the thread's end";
    } else {
      EXPECT_EQ(RelookRounds, PTHREAD_DESTRUCTOR_ITERATIONS) << where;
    }
    EXPECT_EQ(Live.load() - before, 0) << where << ": a table left behind";
  }
  pthread_key_delete(Relooking);
  for (pthread_key_t key : keys) pthread_key_delete(key);
}

}  // namespace
