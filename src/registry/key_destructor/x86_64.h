// SPDX-License-Identifier: MIT
// VexatlsEndThread for x86_64 (included by key_destructor.cpp only): the table arrives in
// %rdi and stays there for the call; the semaphore goes to sem_post in %rdi.
#pragma once

#if defined(__CET__)
#define VEXATLS_LANDING_PAD "  endbr64\n"
#else
#define VEXATLS_LANDING_PAD ""
#endif

asm(VEXATLS_END_THREAD_BEGIN(VEXATLS_LANDING_PAD) R"(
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
