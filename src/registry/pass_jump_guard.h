// SPDX-License-Identifier: MIT
// How a clean-up pass learns that a longjmp has left it. The C library's longjmp and
// siglongjmp (__longjmp_chk included) run, before they jump, the handlers of the thread's
// cleanup buffers that lie in the frames they skip: the list that _pthread_cleanup_push
// keeps in the thread's descriptor. A pass keeps one buffer in its frame while it runs.
// Arming, disarming and looking are a few loads and stores of the thread's descriptor
// and of the buffers on its list: no lock, no allocation, nothing that a host's
// allocator or a signal handler could be holding.
//
// The list is one per thread, but passes on fibers do not end in the order they began: a
// guard is taken off wherever it is in the list, never by resetting the list's head to
// what it was when the guard was armed (that would leave a guard armed after it, or put
// back one already gone). And a longjmp on one stack drops from the list, without calling
// them, the buffers that it takes for frames of another stack below it: a pass asks
// whether its guard is still listed before it trusts it.
#pragma once

#include <pthread.h>  // struct _pthread_cleanup_buffer

namespace vexatls {

using JumpHandler = void (*)(void* argument);

// Lives in the frame it guards, on the stack itself.
struct JumpGuard {
  _pthread_cleanup_buffer buffer;
};

// Until DisarmJumpGuard, a longjmp or siglongjmp that leaves the frame holding `guard`
// calls handler(argument) first. A thread's cancellation, or a pthread_exit, unwinding
// through that frame calls it too, before or after the frame's destructors run. The
// handler must not disarm the guard: the C library takes it off itself.
void ArmJumpGuard(JumpGuard* guard, JumpHandler handler, void* argument);

// Takes the guard off the thread's list wherever it is, calling nothing; does nothing
// when the list no longer holds it.
void DisarmJumpGuard(JumpGuard* guard);

// True while the thread's list holds the guard.
bool IsJumpGuardArmed(const JumpGuard* guard);

}  // namespace vexatls
