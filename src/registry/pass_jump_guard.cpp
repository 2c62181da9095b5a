// SPDX-License-Identifier: MIT
// The thread's list of cleanup buffers, through the two functions the C library exports
// for it (the header no longer declares them; they stay part of its ABI). The list's
// head is read and written through a probe buffer pushed and popped at once: pushing
// links the probe in front of the head, popping makes the probe's link the head.
#include "registry/pass_jump_guard.h"

extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer* buffer, void (*routine)(void*),
                           void* argument) noexcept;
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer* buffer, int execute) noexcept;
}

namespace vexatls {

namespace {

// Buffers looked at before a walk gives up: far more than passes and a host's own
// buffers can nest, and a bound on a list that a host's fault has made circular.
constexpr int MaxListWalk = 256;

// The probe's routine, should a longjmp out of a signal handler that interrupted a probe
// find it on the list.
void IgnoreProbe(void*) {}

_pthread_cleanup_buffer* ReadListHead() {
  _pthread_cleanup_buffer probe;
  _pthread_cleanup_push(&probe, IgnoreProbe, nullptr);
  _pthread_cleanup_buffer* head = probe.__prev;
  _pthread_cleanup_pop(&probe, 0);
  return head;
}

void WriteListHead(_pthread_cleanup_buffer* head) {
  _pthread_cleanup_buffer probe;
  _pthread_cleanup_push(&probe, IgnoreProbe, nullptr);
  probe.__prev = head;
  _pthread_cleanup_pop(&probe, 0);
}

}  // namespace

void ArmJumpGuard(JumpGuard* guard, JumpHandler handler, void* argument) {
  _pthread_cleanup_push(&guard->buffer, handler, argument);
}

void DisarmJumpGuard(JumpGuard* guard) {
  _pthread_cleanup_buffer* const buffer = &guard->buffer;
  _pthread_cleanup_buffer* const head = ReadListHead();
  if (head == buffer) {
    WriteListHead(buffer->__prev);
    return;
  }
  _pthread_cleanup_buffer* later = head;  // armed after the guard
  for (int walked = 0; later != nullptr && walked < MaxListWalk; ++walked) {
    if (later->__prev == buffer) {
      later->__prev = buffer->__prev;
      return;
    }
    later = later->__prev;
  }
}

bool IsJumpGuardArmed(const JumpGuard* guard) {
  const _pthread_cleanup_buffer* listed = ReadListHead();
  for (int walked = 0; listed != nullptr && walked < MaxListWalk; ++walked) {
    if (listed == &guard->buffer) return true;
    listed = listed->__prev;
  }
  return false;
}

}  // namespace vexatls
