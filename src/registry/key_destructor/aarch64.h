// SPDX-License-Identifier: MIT
// VexatlsEndThread for arm64 (included by key_destructor.cpp only): the table arrives in x0
// and stays there for the call; the semaphore goes to sem_post in x0, with the thread
// library's return address back in x30. sem_post is reached through the GOT, by a
// branch through x16, which a `bti c` landing pad at sem_post accepts.
//
// Under -mbranch-protection the compiler marks the object as fit for BTI and for signed
// return addresses, so the function opens with a landing pad for the thread library's
// indirect call: paciasp (or pacibsp for the B key), which signs x30 against the stack
// pointer and is itself a landing pad, or `bti c` when only BTI is asked for. x30 is
// authenticated again before the jump, so that sem_post returns with the address as the
// thread library passed it. The hint encodings need no newer architecture level from
// the assembler, and run as no-ops on a CPU without these features.
#pragma once

#if defined(__ARM_FEATURE_PAC_DEFAULT) && (__ARM_FEATURE_PAC_DEFAULT & 2)
#define VEXATLS_LANDING_PAD "  .cfi_b_key_frame\n  hint 27 // pacibsp\n  .cfi_negate_ra_state\n"
#define VEXATLS_AUTHENTICATE "  hint 31 // autibsp\n  .cfi_negate_ra_state\n"
#elif defined(__ARM_FEATURE_PAC_DEFAULT)
#define VEXATLS_LANDING_PAD "  hint 25 // paciasp\n  .cfi_negate_ra_state\n"
#define VEXATLS_AUTHENTICATE "  hint 29 // autiasp\n  .cfi_negate_ra_state\n"
#elif defined(__ARM_FEATURE_BTI_DEFAULT)
#define VEXATLS_LANDING_PAD "  hint 34 // bti c\n"
#define VEXATLS_AUTHENTICATE ""
#else
#define VEXATLS_LANDING_PAD ""
#define VEXATLS_AUTHENTICATE ""
#endif

asm(VEXATLS_END_THREAD_BEGIN(VEXATLS_LANDING_PAD) R"(
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  bl VexatlsDestroyThreadTable
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
)" VEXATLS_AUTHENTICATE R"(
  cbz x0, 1f
  adrp x16, :got:sem_post
  ldr x16, [x16, #:got_lo12:sem_post]
  br x16
1:
  ret
)" VEXATLS_END_THREAD_END);
