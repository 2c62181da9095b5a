// SPDX-License-Identifier: MIT
// Lookups from a signal handler that interrupts the same thread's stores and deletes,
// again and again: the handler never sees an object that was deleted or belongs to
// another id, and what it does to the table is never seen by the thread's own calls.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>  // nanosleep

#include <atomic>
#include <thread>

#include "support/index_ids.h"
#include "vexatls.h"

namespace {

#if VEXATLS_UNDER_VALGRIND
constexpr uint32_t kRounds = 20;
#else
constexpr uint32_t kRounds = 400;
#endif
constexpr uint32_t kIdsPerRound = 1000;

// Stored once: an id below 64, always in the thread's array, and one far above it.
constexpr uint32_t kSmall = 3;
constexpr uint32_t kNeighbour = 0x40000007u;
// Stored and deleted in every step: an id sharing kNeighbour's home slot in the index,
// so that each delete shifts or probes past kNeighbour.
constexpr uint32_t kChurned = vexatls_test::IdWithHashAfter(kNeighbour);
int small_object, neighbour_object, churned_object, dense_object;

std::atomic<long> HandlerCalls{0};
std::atomic<long> HandlerSawWrong{0};

void LookUpFromHandler(int) {
  if (FindThreadObject(kSmall) != &small_object) ++HandlerSawWrong;  // below 64: always found
  void* neighbour = FindThreadObject(kNeighbour);
  if (neighbour != nullptr && neighbour != &neighbour_object) ++HandlerSawWrong;
  void* churned = FindThreadObject(kChurned);
  if (churned != nullptr && churned != &churned_object) ++HandlerSawWrong;
  ++HandlerCalls;
}

void SetSignalBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

TEST(SignalHandler, LookupsInterruptingStoresAndDeletesLeaveNothingStale) {
  struct sigaction action = {};
  action.sa_handler = LookUpFromHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<bool> ready{false}, done{false};
  long stale = 0;
  std::thread worker([&] {
    for (uint32_t round = 0; round < kRounds; ++round) {
      // A fresh table each round, so that its array grows again; no handler may run
      // while the table is dropped or made.
      SetSignalBlocked(true);
      FreeThreadObjects();
      AddThreadObject(kSmall, &small_object, nullptr);
      AddThreadObject(kNeighbour, &neighbour_object, nullptr);
      SetSignalBlocked(false);
      ready = true;
      for (uint32_t i = 0; i < kIdsPerRound; ++i) {
        AddThreadObject(kChurned, &churned_object, nullptr);
        AddThreadObject(64 + i, &dense_object, nullptr);  // grows the array now and then
        DeleteThreadObject(kChurned);
        if (FindThreadObject(kChurned) != nullptr) ++stale;
        if (FindThreadObject(kNeighbour) != &neighbour_object) ++stale;
        if (FindThreadObject(kSmall) != &small_object) ++stale;
      }
    }
    SetSignalBlocked(true);
    done = true;
  });
  while (!ready) std::this_thread::yield();
  // A signal every few microseconds: often enough to land inside the calls, seldom
  // enough that the worker's progress does not depend on how fast handlers run.
  const timespec pause = {0, 2000};
  while (!done) {
    pthread_kill(worker.native_handle(), SIGUSR1);
    nanosleep(&pause, nullptr);
  }
  worker.join();
  signal(SIGUSR1, SIG_DFL);

  EXPECT_EQ(stale, 0);
  EXPECT_EQ(HandlerSawWrong.load(), 0);
  EXPECT_GT(HandlerCalls.load(), 0);
}

}  // namespace
