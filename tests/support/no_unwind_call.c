// SPDX-License-Identifier: MIT
// Built with -fno-asynchronous-unwind-tables -fno-unwind-tables (tests/CMakeLists.txt):
// this file's one function has no unwind information.
#include "support/no_unwind_call.h"

__attribute__((noinline)) void CallWithoutUnwindTables(void (*call)(void)) {
  call();
  __asm__ volatile("" ::: "memory");  // a frame of its own: no tail call
}
