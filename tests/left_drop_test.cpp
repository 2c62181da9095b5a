// SPDX-License-Identifier: MIT
// Drops that a clean-up leaves without returning (longjmp, siglongjmp from a signal
// handler, pthread_exit) and drops nested in a clean-up on a stack of the host's own: a
// later drop is one of its own however deep down it is called and wherever the thread's
// stack lies, a nested one shares the budget of the drop under way, and nothing hangs.
#include "vexatls.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <limits.h>  // PTHREAD_DESTRUCTOR_ITERATIONS
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <string>
#include <thread>

#include "support/child.h"

namespace {

constexpr int kPasses = PTHREAD_DESTRUCTOR_ITERATIONS;

// ---- A drop left by longjmp, then a chain of re-stores that takes a whole budget.

jmp_buf LeftDrop;
void JumpOut(void*) { longjmp(LeftDrop, 1); }

// The chain: each link's clean-up stores the next one under the same id, so that only a
// drop with every pass of its budget cleans up the last link.
int Links = 0;
void StoreNextLink(void* object) {
  if (++Links < kPasses) AddThreadObject(5, object, StoreNextLink);
}

[[gnu::noinline]] void LeaveADropByLongjmp() {
  static int object;
  ASSERT_EQ(AddThreadObject(2, &object, JumpOut), 1);
  if (setjmp(LeftDrop) == 0) FreeThreadObjects();
}

void StoreAChain() {
  static int link;
  Links = 0;
  ASSERT_EQ(AddThreadObject(5, &link, StoreNextLink), 1);
}

// The later drop, `frames` calls below the caller, the innermost with `bytes` of its own
// that it leaves unwritten: they keep whatever the left drop's frames had there.
[[gnu::noinline]] void DropFromBelow(int frames, size_t bytes) {
  if (frames > 1) {
    DropFromBelow(frames - 1, bytes);
    asm volatile("" ::: "memory");  // not a tail call: every frame stays
    return;
  }
  volatile char* frame = static_cast<volatile char*>(alloca(bytes + 1));
  frame[0] = 0;
  FreeThreadObjects();
  (void)frame[0];
}

// Frames of every size down to four pages below the left drop's caller: wherever a frame
// of the later call lands, on the left pass's frame included, the call is a drop of its
// own and cleans up the whole chain.
TEST(DropAfterLongjmp, ALaterDropFromAnyFrameBelowTakesAWholeBudget) {
  for (int frames = 1; frames <= 8; ++frames) {
    for (size_t bytes = 0; bytes <= 4096; bytes += 8) {
      LeaveADropByLongjmp();
      StoreAChain();
      DropFromBelow(frames, bytes);
      ASSERT_EQ(Links, kPasses) << frames << " frames, the innermost with " << bytes << " bytes";
      ASSERT_EQ(FindThreadObject(5), nullptr) << frames << " frames, " << bytes << " bytes";
    }
  }
}

// The same with the main thread's stack where the C library cannot describe it: a mount
// namespace without /proc, as in containers and sandboxes.
TEST(DropAfterLongjmp, ALaterDropOnTheMainThreadWithoutProcTakesAWholeBudget) {
  const auto result = vexatls_test::RunInChild([] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      vexatls_test::EmitLine("no mount namespace");
      return;
    }
    if (access("/proc/self/maps", F_OK) == 0) {
      vexatls_test::EmitLine("/proc still there");
      return;
    }
    for (size_t bytes = 0; bytes <= 1024; bytes += 8) {
      LeaveADropByLongjmp();
      StoreAChain();
      DropFromBelow(1, bytes);
      if (Links != kPasses || FindThreadObject(5) != nullptr) {
        vexatls_test::EmitLine("links " + std::to_string(Links) + " at " + std::to_string(bytes));
        return;
      }
    }
    vexatls_test::EmitLine("every chain cleaned");
  });
  if (result.output == "no mount namespace\n") GTEST_SKIP() << "needs to make a mount namespace (root)";
  EXPECT_EQ(result.output, "every chain cleaned\n") << vexatls_test::DescribeEnd(result);
}

// ---- A clean-up that ends its thread.

// pthread_exit unwinds the drop's frames (and calls the handlers a longjmp would): the
// thread's end then cleans up what the drop had not reached, each object once.
TEST(PthreadExitInACleanup, TheThreadsEndCleansUpTheRestOnce) {
  static std::atomic<int> cleaned[4];
  for (auto& count : cleaned) count = 0;
  std::thread([] {
    static int objects[4];
    auto count = [](void* object) { ++cleaned[static_cast<int*>(object) - objects]; };
    AddThreadObject(0, &objects[0], count);
    AddThreadObject(1, &objects[1], [](void* object) {
      ++cleaned[static_cast<int*>(object) - objects];
      pthread_exit(nullptr);
    });
    AddThreadObject(2, &objects[2], count);
    AddThreadObject(0x40000000u, &objects[3], count);
    FreeThreadObjects();
    ADD_FAILURE() << "the thread went on";
  }).join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cleaned[i].load(), 1) << "object " << i;
}

// ---- Drops nested in a clean-up, on a stack of the host's own.

#if !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
// (Neither ThreadSanitizer nor memcheck follows a switch to a stack of the program's own.)
// A clean-up that runs a fiber on a buffer of its own frame, the fiber calling
// FreeThreadObjects: nested in the drop under way, whose budget it shares, as on any other
// stack. The clean-up stores itself again every time, so a drop of its own on each fiber
// would go on far past the bound.
ucontext_t CleanupContext[kPasses + 1];
ucontext_t FiberContext[kPasses + 1];
int FiberDepth = 0;
int FiberCleanups = 0;

void DropOnTheFiber() {
  const int depth = FiberDepth;
  FreeThreadObjects();
  swapcontext(&FiberContext[depth], &CleanupContext[depth]);
}

void RunAFiberOnThisFrame(void* object) {
  const int depth = FiberCleanups++;
  if (depth > kPasses) return;
  AddThreadObject(9, object, RunAFiberOnThisFrame);
  alignas(64) char stack[1 << 16];
  ucontext_t& fiber = FiberContext[depth];
  getcontext(&fiber);
  fiber.uc_stack.ss_sp = stack;
  fiber.uc_stack.ss_size = sizeof stack;
  fiber.uc_link = nullptr;
  makecontext(&fiber, DropOnTheFiber, 0);
  FiberDepth = depth;
  swapcontext(&CleanupContext[depth], &fiber);
}

TEST(FreeThreadObjects, ACallFromAFiberOnTheCleanupsFrameIsNestedInTheDropUnderWay) {
  static int object;
  FiberCleanups = 0;
  ASSERT_EQ(AddThreadObject(9, &object, RunAFiberOnThisFrame), 1);
  FreeThreadObjects();
  EXPECT_EQ(FiberCleanups, kPasses);
  ASSERT_EQ(FindThreadObject(9), &object) << "what the last pass's clean-up stored stays";
  ASSERT_EQ(AddThreadObject(9, nullptr, nullptr), 1);
  FreeThreadObjects();
}
#endif

// ---- A signal handler that jumps out of nested drops.

#if !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
// (ThreadSanitizer takes the code after a jump out of a handler for more of the handler,
// and memcheck delivers the signals too seldom for a run of this length.)
// Undefined for the host, but it must not hang: a clean-up that calls FreeThreadObjects
// over and over (each call nested in the drop under way) until a signal's handler jumps
// out of it, a thousand times, with the signals landing anywhere in those calls.
sigjmp_buf Interrupted;
volatile sig_atomic_t InCleanup = 0;

void JumpOutOfTheCleanup(int) {
  if (InCleanup == 0) return;
  InCleanup = 0;
  siglongjmp(Interrupted, 1);
}

void DropUntilInterrupted(void*) {
  InCleanup = 1;
  while (InCleanup != 0) FreeThreadObjects();
}

TEST(SignalHandlerJumps, OutOfNestedDropsAThousandTimesNeverHang) {
  const auto result = vexatls_test::RunInChild(
      [] {
        struct sigaction action = {};
        action.sa_handler = JumpOutOfTheCleanup;
        sigaction(SIGUSR1, &action, nullptr);
        const pthread_t self = pthread_self();
        std::atomic<bool> done{false};
        std::thread signaller([&] {
          while (!done) {
            pthread_kill(self, SIGUSR1);
            usleep(50);
          }
        });
        static int object;
        for (int jump = 0; jump < 1000; ++jump) {
          if (sigsetjmp(Interrupted, 1) == 0) {
            AddThreadObject(1, &object, DropUntilInterrupted);
            FreeThreadObjects();
          }
        }
        done = true;
        signaller.join();
        AddThreadObject(1, nullptr, nullptr);
        FreeThreadObjects();
        vexatls_test::EmitLine("1000 jumps");
      },
      std::chrono::seconds(60));
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.output, "1000 jumps\n") << vexatls_test::DescribeEnd(result);
}
#endif

}  // namespace
