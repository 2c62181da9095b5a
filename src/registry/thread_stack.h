// SPDX-License-Identifier: MIT
// Where the calling thread's own stack lies, and whether a frame is on its call chain:
// for telling a drop nested in a clean-up from one made after a clean-up left a drop by
// longjmp.
#pragma once

namespace vexatls {

// True when both addresses lie in the calling thread's own stack (not an alternate
// signal stack, nor a stack of the host's own, such as a fiber's). False when that
// cannot be told.
bool AreOnThreadStack(const void* a, const void* b);

// What the calling thread's call chain says of the frame whose call frame address is
// `cfa`, on the same stack.
enum class CallChainAnswer {
  kOnIt,
  kNotOnIt,   // the walk up the chain went past `cfa` without meeting it
  kUnknown,   // the walk stopped below `cfa` (a frame without unwind information)
};
CallChainAnswer FindOnCallChain(const void* cfa);

}  // namespace vexatls
