// SPDX-License-Identifier: MIT
// The thread's list of cleanup buffers, as the C library exports it (every glibc since
// 2.0 on i386; the header no longer declares the two functions, which remain part of
// the ABI).
#include "registry/pass_jump_guard.h"

extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*),
                           void* argument) noexcept;
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute) noexcept;
}

namespace vexatls {

void ArmJumpGuard(JumpGuard* guard, JumpHandler handler, void* argument) {
  _pthread_cleanup_push(&guard->buffer, handler, argument);
}

void DisarmJumpGuard(JumpGuard* guard) { _pthread_cleanup_pop(&guard->buffer, 0); }

}  // namespace vexatls
