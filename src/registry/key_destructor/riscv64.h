// SPDX-License-Identifier: MIT
// VexatlsEndThread for riscv64 (included by key_destructor.cpp only): the table arrives in
// a0 and stays there for the call; the semaphore goes to sem_post in a0, with the thread
// library's return address back in ra. sem_post is reached through its GOT slot, as on
// the other architectures. (GCC 12 has no landing pads for riscv64.)
#pragma once

#define VEXATLS_LANDING_PAD ""

asm(VEXATLS_END_THREAD_BEGIN(VEXATLS_LANDING_PAD) R"(
  addi sp, sp, -16
  .cfi_def_cfa_offset 16
  sd ra, 8(sp)
  .cfi_offset ra, -8
  call VexatlsDestroyThreadTable
  ld ra, 8(sp)
  .cfi_restore ra
  addi sp, sp, 16
  .cfi_def_cfa_offset 0
  beqz a0, 1f
2:
  auipc t1, %got_pcrel_hi(sem_post)
  ld t1, %pcrel_lo(2b)(t1)
  jr t1
1:
  ret
)" VEXATLS_END_THREAD_END);
