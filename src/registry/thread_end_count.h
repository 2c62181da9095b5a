// SPDX-License-Identifier: MIT
// The key destructor, and the count of its calls under way that lets the exit step wait
// for other threads' thread-end clean-ups before the library's code can be unmapped.
#pragma once

#include <semaphore.h>

namespace vexatls {

// From now on every call of the key destructor is counted when it begins and reports its
// end as its very last act, from code outside the library. Called at load by a copy that
// can be unloaded; sets up the semaphore the reports go to.
void StartWatchingThreadEnds();

// Calls that begin from now on are not counted: the library can no longer be unloaded.
void StopWatchingThreadEnds();

// Stops watching and waits until every counted key destructor call of another thread
// has made its report. Called by the exit step after the key has been released, after
// which the thread library starts no further call (but for one whose destructor pointer
// it had read just before); the calling thread's own calls under way (the exit step run
// from one of its clean-ups) are not waited for.
void WaitForThreadEnds();

// Around fork: the lock taken before, and released after in parent and child; in the
// child, whose only thread is the forking one, the count of other threads' calls is
// dropped.
void LockThreadEndsForFork();
void UnlockThreadEndsAfterFork(bool in_child);

}  // namespace vexatls

// The key destructor registered for the thread-object key (key_destructor.cpp): destroys the
// ending thread's table, then reports its end if the call was counted.
extern "C" void VexatlsEndThread(void* table);

// The key destructor's body, which VexatlsEndThread calls: destroys the table and returns
// the semaphore to post once the call has left the library, or null when the call was
// not counted.
extern "C" [[gnu::visibility("hidden")]] sem_t* VexatlsDestroyThreadTable(void* table);
