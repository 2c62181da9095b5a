// SPDX-License-Identifier: MIT
// Drops on fibers that do not end in the order they began, and a longjmp on one stack
// while a drop waits on another. Every pass keeps a guard on the thread's one list of
// cleanup buffers: none may be left there once its pass has ended (a later longjmp,
// cancellation or pthread_exit would call into the frame it was in), and a pass whose
// guard the C library dropped without a word must not hold up later drops.
#include "vexatls.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "support/child.h"

#if !defined(__SANITIZE_THREAD__) && !VEXATLS_UNDER_VALGRIND
// (Neither ThreadSanitizer nor memcheck follows a switch to a stack of the program's own.)
namespace {

constexpr size_t kStack = 256 * 1024;
int Cleaned[64];
void CountCleanup(void* object) { ++Cleaned[reinterpret_cast<intptr_t>(object)]; }

// The objects from..to-1 cleaned up once each, or what went wrong.
std::string CleanedOnce(int from, int to) {
  for (int i = from; i < to; ++i) {
    if (Cleaned[i] != 1) return "object " + std::to_string(i) + " cleaned " + std::to_string(Cleaned[i]) + " times";
  }
  return "";
}

char* NewStack() {
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return stack == MAP_FAILED ? nullptr : static_cast<char*>(stack);
}

void MakeFiber(ucontext_t& fiber, char* stack, ucontext_t* link, void (*body)()) {
  getcontext(&fiber);
  fiber.uc_stack.ss_sp = stack;
  fiber.uc_stack.ss_size = kStack;
  fiber.uc_link = link;
  makecontext(&fiber, body, 0);
}

// ---- A drop nested on a fiber that ends after the drop it is nested in.
//
// The thread's drop runs fiber B from a clean-up; B's FreeThreadObjects is nested in that
// drop; B's clean-up swaps back, and the thread's drop finishes and returns. The thread
// then makes deep calls of its own over the frames that drop had, and resumes B, whose
// nested drop finishes. Then a longjmp from deep calls, or the thread's end by
// pthread_exit, must find nothing of the registry's on the list.
ucontext_t InFirstCleanup, FiberB, BInItsCleanup, BackFromB;

void SwapToB(void* object) {
  CountCleanup(object);
  swapcontext(&InFirstCleanup, &FiberB);
}
void SwapBackFromB(void* object) {
  CountCleanup(object);
  swapcontext(&BInItsCleanup, &InFirstCleanup);
}
void RunFiberB() {
  AddThreadObject(10, reinterpret_cast<void*>(10), CountCleanup);
  FreeThreadObjects();  // nested in the thread's drop, and ends after it
}

[[gnu::noinline]] void DropThatRunsB() {
  AddThreadObject(1, reinterpret_cast<void*>(1), SwapToB);
  AddThreadObject(2, reinterpret_cast<void*>(2), SwapBackFromB);
  AddThreadObject(3, reinterpret_cast<void*>(3), CountCleanup);
  FreeThreadObjects();
}

[[gnu::noinline]] void WriteOverOldFrames() {
  volatile char scratch[16384];
  for (size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 0x41;
}

jmp_buf Up;
[[gnu::noinline]] void JumpUpFrom(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth > 0) JumpUpFrom(depth - 1);
  if (pad[0] == 0) longjmp(Up, 1);
}

// The whole sequence on the calling thread; what went wrong, or "".
std::string RunBAfterTheDropItIsNestedIn() {
  std::memset(Cleaned, 0, sizeof Cleaned);
  char* stack = NewStack();
  if (stack == nullptr) return "no stack";
  MakeFiber(FiberB, stack, &BackFromB, RunFiberB);
  DropThatRunsB();
  WriteOverOldFrames();
  swapcontext(&BackFromB, &BInItsCleanup);
  std::string wrong = CleanedOnce(1, 4) + CleanedOnce(10, 11);
  munmap(stack, kStack);
  return wrong;
}

TEST(FiberDrops, ANestedDropThatEndsLastLeavesNothingForALaterLongjmp) {
  const auto result = vexatls_test::RunInChild([] {
    const std::string wrong = RunBAfterTheDropItIsNestedIn();
    if (setjmp(Up) == 0) JumpUpFrom(64);
    vexatls_test::EmitLine(wrong.empty() ? "survived" : wrong);
  });
  EXPECT_EQ(result.output, "survived\n") << vexatls_test::DescribeEnd(result);
}

// Runs `scenario` on a thread of a child process, the thread ending by pthread_exit
// (which calls whatever is left on the thread's cleanup list) once the scenario has
// unmapped the fibers' stacks; expects the child to survive with nothing wrong.
void ExpectTheThreadsExitSurvives(std::string (*scenario)()) {
  static std::string (*run)();
  run = scenario;
  const auto result = vexatls_test::RunInChild([] {
    static std::string wrong;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* {
          wrong = run();
          pthread_exit(nullptr);
        }, nullptr) != 0) {
      return;
    }
    pthread_join(thread, nullptr);
    vexatls_test::EmitLine(wrong.empty() ? "survived" : wrong);
  });
  EXPECT_EQ(result.output, "survived\n") << vexatls_test::DescribeEnd(result);
}

TEST(FiberDrops, ANestedDropThatEndsLastLeavesNothingForTheThreadsExit) {
  ExpectTheThreadsExitSurvives(RunBAfterTheDropItIsNestedIn);
}

// ---- A longjmp on the thread's stack while a drop waits on a fiber.
//
// The drop runs on fiber F; its clean-up swaps to the thread's stack, which makes a
// longjmp of its own (as any Lua or libpng call may), then resumes F, whose clean-up then
// leaves the drop by longjmp, within F. The C library dropped F's guard at the first
// longjmp, so the second one cannot report the drop's end: the next drops must still be
// drops of their own, each cleaning up its object.
ucontext_t ThreadContext, FiberF, FInItsCleanup;
jmp_buf OutOfTheDrop;
std::string LaterDrops;

void WaitThenJumpOut(void* object) {
  CountCleanup(object);
  swapcontext(&FInItsCleanup, &ThreadContext);
  longjmp(OutOfTheDrop, 1);
}

void RunFiberF() {
  AddThreadObject(1, reinterpret_cast<void*>(1), WaitThenJumpOut);
  AddThreadObject(2, reinterpret_cast<void*>(2), CountCleanup);
  if (setjmp(OutOfTheDrop) == 0) FreeThreadObjects();
  for (int i = 0; i < 8; ++i) {
    AddThreadObject(30 + i, reinterpret_cast<void*>(30 + i), CountCleanup);
    FreeThreadObjects();
    if (LaterDrops.empty()) LaterDrops = CleanedOnce(30 + i, 31 + i);
  }
}

[[gnu::noinline]] void LongjmpOfItsOwn() {
  jmp_buf own;
  if (setjmp(own) == 0) longjmp(own, 1);
}

TEST(FiberDrops, ADropLeftOnAFiberAfterALongjmpOnTheThreadsStackHoldsUpNoLaterDrop) {
  std::memset(Cleaned, 0, sizeof Cleaned);
  LaterDrops.clear();
  char* stack = NewStack();
  ASSERT_NE(stack, nullptr);
  MakeFiber(FiberF, stack, &ThreadContext, RunFiberF);
  swapcontext(&ThreadContext, &FiberF);  // F waits in its clean-up
  LongjmpOfItsOwn();
  swapcontext(&ThreadContext, &FInItsCleanup);  // F leaves the drop, then drops again
  EXPECT_EQ(LaterDrops, "");
  FreeThreadObjects();  // what the left drop had not reached
  EXPECT_EQ(CleanedOnce(1, 3), "");
  munmap(stack, kStack);
}

// ---- A longjmp on a fiber while the drop nested in it waits on the thread's stack.
//
// Fiber F's drop (the outermost) runs a clean-up that swaps to the thread, whose
// FreeThreadObjects, nested in F's drop on the thread's own stack, runs a clean-up that
// swaps back to F; F's clean-up then leaves F's drop by longjmp, within F, and the thread's
// nested drop finishes. The C library's list, ordered as if there were one stack, would
// stop that longjmp at a guard of the nested drop: nothing of the registry's may be left
// on it, later drops must each be one of their own, and the thread must end by
// pthread_exit with F's stack gone.
ucontext_t ThreadInCleanup, FInCleanup, FiberG, ThreadBeforeG;
jmp_buf OutOfG;

void SwapToTheThread(void* object) {
  CountCleanup(object);
  swapcontext(&FInCleanup, &ThreadBeforeG);
  longjmp(OutOfG, 1);
}
void SwapBackToG(void* object) {
  CountCleanup(object);
  swapcontext(&ThreadInCleanup, &FInCleanup);
}
void RunFiberG() {
  if (setjmp(OutOfG) == 0) {
    AddThreadObject(1, reinterpret_cast<void*>(1), SwapToTheThread);
    AddThreadObject(2, reinterpret_cast<void*>(2), CountCleanup);
    FreeThreadObjects();
  }
  swapcontext(&FiberG, &ThreadInCleanup);  // back into the thread's clean-up
}

// The whole sequence on the calling thread, F's stack unmapped at its end; what went
// wrong, or "".
std::string RunGOverADropWaitingOnTheThread() {
  std::memset(Cleaned, 0, sizeof Cleaned);
  char* stack = NewStack();
  if (stack == nullptr) return "no stack";
  MakeFiber(FiberG, stack, nullptr, RunFiberG);
  AddThreadObject(5, reinterpret_cast<void*>(5), SwapBackToG);
  AddThreadObject(6, reinterpret_cast<void*>(6), CountCleanup);
  swapcontext(&ThreadBeforeG, &FiberG);  // G's drop swaps back from its clean-up
  FreeThreadObjects();                   // nested in G's drop
  std::string wrong;
  for (int i = 0; i < 8; ++i) {
    AddThreadObject(40 + i, reinterpret_cast<void*>(40 + i), CountCleanup);
    FreeThreadObjects();
    if (wrong.empty()) wrong = CleanedOnce(40 + i, 41 + i);
  }
  FreeThreadObjects();
  if (wrong.empty()) wrong = CleanedOnce(1, 3) + CleanedOnce(5, 7);
  munmap(stack, kStack);
  return wrong;
}

TEST(FiberDrops, ALongjmpOnAFiberOverADropWaitingOnTheThreadLeavesNothingBehind) {
  ExpectTheThreadsExitSurvives(RunGOverADropWaitingOnTheThread);
}

}  // namespace
#endif
