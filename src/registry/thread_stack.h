// SPDX-License-Identifier: MIT
// Where the calling thread's own stack lies, for telling a drop nested in a clean-up
// from one made after a clean-up left a drop by longjmp.
#pragma once

namespace vexatls {

// True when both addresses lie in the calling thread's own stack (not an alternate
// signal stack, nor a stack of the host's own, such as a fiber's). False when that
// cannot be told.
bool AreOnThreadStack(const void* a, const void* b);

}  // namespace vexatls
