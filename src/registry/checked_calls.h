// SPDX-License-Identifier: MIT
// Calls into the thread library that cannot fail in a correct program (locking an
// initialised mutex, registering fork handlers, setting up a semaphore). Each of these
// ends the process with abort() if it does fail, rather than going on without the lock,
// the handlers or the wait that the code around it relies on.
#pragma once

#include <pthread.h>
#include <stdlib.h>

namespace vexatls {

// Aborts unless `result` is 0, the success of every pthread call and of sem_init.
inline void RequireSuccess(int result) {
  if (__builtin_expect(result != 0, 0)) abort();
}

inline void LockMutex(pthread_mutex_t* mutex) { RequireSuccess(pthread_mutex_lock(mutex)); }
inline void UnlockMutex(pthread_mutex_t* mutex) { RequireSuccess(pthread_mutex_unlock(mutex)); }

}  // namespace vexatls
