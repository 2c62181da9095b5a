// SPDX-License-Identifier: MIT
// The count of key destructor calls under way, and the body of the key destructor.
//
// When the library is unloaded while another thread is in its thread-end clean-ups, the
// exit step must not return (and let the loader unmap this code) before that thread has
// left the library. Each watched call is counted under a lock when it begins; its last
// act is a jump to sem_post out of the trampoline (key_destructor.cpp), so that by the time
// the post is visible nothing of the library remains on that thread's stack or in its
// instruction stream. The exit step takes one post per counted call. (sem_post touches
// the semaphore only through the futex call after the count is visible; glibc tolerates
// that memory being gone.)
#include "registry/thread_end_count.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>

#include "registry/checked_calls.h"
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

}  // namespace

void StartWatchingThreadEnds() {
  LockMutex(&WatchLock);
  if (!EndedReady) RequireSuccess(sem_init(&Ended, 0, 0));
  EndedReady = true;
  Watching = true;
  UnlockMutex(&WatchLock);
}

void StopWatchingThreadEnds() {
  LockMutex(&WatchLock);
  Watching = false;
  UnlockMutex(&WatchLock);
}

void WaitForThreadEnds() {
  LockMutex(&WatchLock);
  Watching = false;
  const uint64_t pending = Counted - CountedHere;
  Counted = CountedHere;
  UnlockMutex(&WatchLock);
  for (uint64_t i = 0; i < pending; ++i) {
    while (sem_wait(&Ended) != 0) {
      if (errno != EINTR) abort();  // a semaphore we set up: nothing else can fail
    }
  }
}

void LockThreadEndsForFork() { LockMutex(&WatchLock); }

void UnlockThreadEndsAfterFork(bool in_child) {
  if (in_child) {
    // A forked child has only the forking thread: calls counted on other threads will
    // never post there, so the child starts its count afresh.
    Counted = CountedHere;
    if (EndedReady) RequireSuccess(sem_init(&Ended, 0, 0));
  }
  UnlockMutex(&WatchLock);
}

}  // namespace vexatls

// Called from the key destructor's assembly by this name, which link-time optimisation
// must keep.
#if defined(__clang__)
#define VEXATLS_CALLED_FROM_ASM [[gnu::used]]
#else
#define VEXATLS_CALLED_FROM_ASM [[gnu::used, gnu::externally_visible]]
#endif

extern "C" VEXATLS_CALLED_FROM_ASM sem_t* VexatlsDestroyThreadTable(void* table) {
  using namespace vexatls;
  LockMutex(&WatchLock);
  const bool counted = Watching;
  if (counted) ++Counted;
  UnlockMutex(&WatchLock);
  if (counted) ++CountedHere;
  DestroyThreadObjectMap(table);
  if (!counted) return nullptr;
  --CountedHere;
  return &Ended;
}
