// SPDX-License-Identifier: MIT
// The key destructor and the count of its calls under way.
//
// When the library is unloaded while another thread is in its thread-end clean-ups, the
// exit step must not return (and let the loader unmap this code) before that thread has
// left the library. Each watched call is counted under a lock when it begins; its last
// act is a tail jump to sem_post, so that by the time the post is visible nothing of the
// library remains on that thread's stack or in its instruction stream. The exit step
// takes one post per counted call. (sem_post touches the semaphore only through the
// futex call after the count is visible; glibc tolerates that memory being gone.)
#include "registry/thread_end.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include "registry/thread_object_key.h"

namespace vexatls {

namespace {

pthread_mutex_t WatchLock = PTHREAD_MUTEX_INITIALIZER;
bool Watching = false;    // under WatchLock
uint64_t Counted = 0;     // counted calls whose post is still to be taken; under WatchLock
sem_t Ended;              // one post per counted call
bool EndedReady = false;  // Ended is initialised; under WatchLock

// Counted calls under way on this thread: an exit step run from inside one of them must
// not wait for it.
thread_local uint32_t CountedHere = 0;

// A forked child has only the forking thread: calls counted on other threads will never
// post there, so the child starts its count afresh.
void LockForFork() { pthread_mutex_lock(&WatchLock); }
void UnlockAfterFork() { pthread_mutex_unlock(&WatchLock); }
void ResetInChild() {
  Counted = CountedHere;
  if (EndedReady) EndedReady = sem_init(&Ended, 0, 0) == 0;
  pthread_mutex_unlock(&WatchLock);
}
const int ForkHandlers = pthread_atfork(LockForFork, UnlockAfterFork, ResetInChild);

}  // namespace

void WatchThreadEnds(bool watch) {
  pthread_mutex_lock(&WatchLock);
  // Initialised here, on first use, rather than by a static initialiser whose order
  // against the load-time constructor that calls this would depend on the link.
  if (watch && !EndedReady) EndedReady = sem_init(&Ended, 0, 0) == 0;
  Watching = watch && EndedReady;
  pthread_mutex_unlock(&WatchLock);
}

void WaitForThreadEnds() {
  pthread_mutex_lock(&WatchLock);
  Watching = false;
  const uint64_t pending = Counted - CountedHere;
  Counted = CountedHere;
  pthread_mutex_unlock(&WatchLock);
  for (uint64_t i = 0; i < pending; ++i) {
    while (sem_wait(&Ended) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace vexatls

// Called from the assembly below by this name, which link-time optimisation must keep.
#if defined(__clang__)
#define VEXATLS_CALLED_FROM_ASM [[gnu::used, gnu::visibility("hidden")]]
#else
#define VEXATLS_CALLED_FROM_ASM [[gnu::used, gnu::externally_visible, gnu::visibility("hidden")]]
#endif

// The body of the key destructor. Returns the semaphore to post once it has returned, or
// null when the call was not counted.
extern "C" VEXATLS_CALLED_FROM_ASM sem_t* VexatlsDestroyThreadTable(void* table) {
  using namespace vexatls;
  pthread_mutex_lock(&WatchLock);
  const bool counted = Watching;
  if (counted) ++Counted;
  pthread_mutex_unlock(&WatchLock);
  if (counted) ++CountedHere;
  DestroyThreadObjectMap(table);
  if (!counted) return nullptr;
  --CountedHere;
  return &Ended;
}

// What both assembly versions of VexatlsEndThread begin and end with: a hidden function
// in .text with call-frame information, opening with an indirect-branch landing pad
// where the build asks for them (-fcf-protection).
#if defined(__CET__) && defined(__x86_64__)
#define VEXATLS_ENDBR "  endbr64\n"
#elif defined(__CET__)
#define VEXATLS_ENDBR "  endbr32\n"
#else
#define VEXATLS_ENDBR ""
#endif
#define VEXATLS_END_THREAD_BEGIN   \
  "  .pushsection .text\n"          \
  "  .p2align 4\n"                  \
  "  .globl VexatlsEndThread\n"     \
  "  .hidden VexatlsEndThread\n"    \
  "  .type VexatlsEndThread, @function\n" \
  "VexatlsEndThread:\n"             \
  "  .cfi_startproc\n" VEXATLS_ENDBR
#define VEXATLS_END_THREAD_END                     \
  "  .cfi_endproc\n"                                \
  "  .size VexatlsEndThread, .-VexatlsEndThread\n"  \
  "  .popsection\n"

// VexatlsEndThread(table): calls the body, then, if it returned a semaphore, jumps to
// sem_post with it in place of the table argument, so that sem_post returns straight to
// the thread library.
#if defined(__x86_64__)
asm(VEXATLS_END_THREAD_BEGIN R"(
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call VexatlsDestroyThreadTable
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  testq %rax, %rax
  jz 1f
  movq %rax, %rdi
  jmp *sem_post@GOTPCREL(%rip)
1:
  ret
)" VEXATLS_END_THREAD_END);
#elif defined(__i386__)
asm(VEXATLS_END_THREAD_BEGIN R"(
  subl $12, %esp
  .cfi_adjust_cfa_offset 12
  movl 16(%esp), %eax
  movl %eax, (%esp)
  call VexatlsDestroyThreadTable
  addl $12, %esp
  .cfi_adjust_cfa_offset -12
  testl %eax, %eax
  jz 1f
  movl %eax, 4(%esp)
  call 2f
2:
  .cfi_adjust_cfa_offset 4
  popl %ecx
  .cfi_adjust_cfa_offset -4
  addl $_GLOBAL_OFFSET_TABLE_+[.-2b], %ecx
  jmp *sem_post@GOT(%ecx)
1:
  ret
)" VEXATLS_END_THREAD_END);
#else
// Elsewhere the post is made from C++; the return from here after it is a window in
// which an unload can still pull the code away.
extern "C" void VexatlsEndThread(void* table) {
  if (sem_t* ended = VexatlsDestroyThreadTable(table)) sem_post(ended);
}
#endif
