// SPDX-License-Identifier: MIT
// The key destructor VexatlsEndThread(table), one version per architecture: it calls
// VexatlsDestroyThreadTable(table), then, if that returned a semaphore, jumps to
// sem_post with it in place of the table argument, so that sem_post returns straight to
// the thread library and no instruction of the library runs after the post.
//
// Each version is a hidden function in .text with call-frame information, opening with
// an indirect-branch landing pad where the build asks for them (-fcf-protection).
// Elsewhere the build stops, unless VEXATLS_PORTABLE_END_THREAD asks for the C version,
// which returns from the library after its post: a window in which an unload on another
// thread can unmap the code still to run.
#include "registry/thread_end.h"

#if defined(__CET__) && defined(__x86_64__)
#define VEXATLS_ENDBR "  endbr64\n"
#elif defined(__CET__)
#define VEXATLS_ENDBR "  endbr32\n"
#else
#define VEXATLS_ENDBR ""
#endif
#define VEXATLS_END_THREAD_BEGIN         \
  "  .pushsection .text\n"                \
  "  .p2align 4\n"                        \
  "  .globl VexatlsEndThread\n"           \
  "  .hidden VexatlsEndThread\n"          \
  "  .type VexatlsEndThread, @function\n" \
  "VexatlsEndThread:\n"                   \
  "  .cfi_startproc\n" VEXATLS_ENDBR
#define VEXATLS_END_THREAD_END                    \
  "  .cfi_endproc\n"                               \
  "  .size VexatlsEndThread, .-VexatlsEndThread\n" \
  "  .popsection\n"

#if defined(VEXATLS_PORTABLE_END_THREAD)
#include "registry/end_thread/portable.h"
#elif defined(__x86_64__)
#include "registry/end_thread/x86_64.h"
#elif defined(__i386__)
#include "registry/end_thread/i386.h"
#else
#error "no key destructor for this architecture: add src/registry/end_thread/<arch>.h, or configure with -DVEXATLS_PORTABLE_END_THREAD=ON (an unload during another thread's end can then crash it)"
#endif
