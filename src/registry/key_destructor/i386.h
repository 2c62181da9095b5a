// SPDX-License-Identifier: MIT
// VexatlsEndThread for i386 (included by key_destructor.cpp only): the table arrives on the
// stack and is passed on to the body; the semaphore takes its place as sem_post's
// argument, and sem_post is reached through the GOT, found from the return address.
#pragma once

#if defined(__CET__)
#define VEXATLS_LANDING_PAD "  endbr32\n"
#else
#define VEXATLS_LANDING_PAD ""
#endif

asm(VEXATLS_END_THREAD_BEGIN(VEXATLS_LANDING_PAD) R"(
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
