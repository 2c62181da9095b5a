// SPDX-License-Identifier: MIT
// How a clean-up pass learns that a longjmp has left it. The C library's longjmp and
// siglongjmp (__longjmp_chk included) run, before they jump, the handlers of the thread's
// cleanup buffers that lie in the frames they skip: the list that _pthread_cleanup_push
// keeps in the thread's descriptor. A pass keeps one buffer in its frame while it runs.
// Arming and disarming are a few stores to the thread's descriptor: no lock, no
// allocation, nothing that a host's allocator or a signal handler could be holding.
#pragma once

#include <pthread.h>  // struct _pthread_cleanup_buffer

namespace vexatls {

using JumpHandler = void (*)(void* argument);

// Lives in the frame it guards.
struct JumpGuard {
  _pthread_cleanup_buffer buffer;
};

// Until DisarmJumpGuard, a longjmp or siglongjmp that leaves the frame holding `guard`
// calls handler(argument) first. A thread's cancellation, or a pthread_exit, unwinding
// through that frame calls it too, before or after the frame's destructors run.
void ArmJumpGuard(JumpGuard* guard, JumpHandler handler, void* argument);

// Takes the guard off the thread's list, calling nothing. Guards are disarmed in the
// reverse order of arming.
void DisarmJumpGuard(JumpGuard* guard);

}  // namespace vexatls
