// SPDX-License-Identifier: MIT
// The key destructor VexatlsEndThread(table), one version per architecture: it calls
// VexatlsDestroyThreadTable(table), then, if that returned a semaphore, jumps to
// sem_post with it in place of the table argument, so that sem_post returns straight to
// the thread library and no instruction of the library runs after the post.
//
// Each version is a hidden function in .text with call-frame information, opening with
// an indirect-branch landing pad where the build asks for them (-fcf-protection on x86,
// -mbranch-protection on arm64). The compiler marks this unit's object as fit for those
// protections, so each version must be. Architectures without a version of their own,
// and any build that defines VEXATLS_PORTABLE_END_THREAD, get the C++ one, which returns
// from the library after its post: a window in which an unload on another thread can
// unmap the code still to run. (CMakeLists.txt says so at configure time.)
//
// Why the order holds on a weakly ordered CPU (arm64, riscv64) as on x86: the key is
// published by an acq_rel compare-and-swap and read with acquire (thread_object_key.cpp),
// the shutdown flag set with release and read with acquire (lifecycle.cpp,
// entry_points.cpp), and the count of calls and the watching flag are only touched
// under a mutex (thread_end_count.cpp), so none of them leans on x86's ordering. What is left
// is the post, after which the exit step, having taken it with sem_wait (an acquire),
// lets the code be unmapped: every access of this thread to the library's memory and
// every instruction of its code must be done by the time the post is seen. sem_post
// publishes the post with a release operation, which orders every earlier load and
// store of this thread before it (the table's clean-ups, the return address read back
// from the stack, the GOT slot of sem_post), and no CPU lets a store be seen while an
// earlier instruction, the jump to sem_post among them, could still be undone.
#include "registry/thread_end_count.h"

#define VEXATLS_END_THREAD_BEGIN(landing_pad) \
  "  .pushsection .text\n"                     \
  "  .p2align 4\n"                             \
  "  .globl VexatlsEndThread\n"                \
  "  .hidden VexatlsEndThread\n"               \
  "  .type VexatlsEndThread, %function\n"      \
  "VexatlsEndThread:\n"                        \
  "  .cfi_startproc\n" landing_pad
#define VEXATLS_END_THREAD_END                    \
  "  .cfi_endproc\n"                               \
  "  .size VexatlsEndThread, .-VexatlsEndThread\n" \
  "  .popsection\n"

#if defined(VEXATLS_PORTABLE_END_THREAD)
#include "registry/key_destructor/portable.h"
#elif defined(__x86_64__) && defined(__LP64__)
#include "registry/key_destructor/x86_64.h"
#elif defined(__i386__)
#include "registry/key_destructor/i386.h"
#elif defined(__aarch64__) && defined(__LP64__)
#include "registry/key_destructor/aarch64.h"
#elif defined(__riscv) && __riscv_xlen == 64
#include "registry/key_destructor/riscv64.h"
#else
#include "registry/key_destructor/portable.h"
#endif
