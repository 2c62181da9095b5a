// SPDX-License-Identifier: MIT
// Load and shutdown: the shutdown flag, and the step that runs at process exit or unload.
#pragma once

#include <atomic>

namespace vexatls {

// Set once, by the shutdown step at process exit or unload; never cleared. Every table
// function looks at it first and refuses the call once it is set.
extern std::atomic<bool> ShutdownFlag;

// The shutdown step, run once by the load-time object's destructor, at process exit or
// unload, whichever comes first; later calls do nothing. Drops the calling thread's
// objects, sets ShutdownFlag and closes the key, and, where the library can then be
// unmapped, gives the key back and waits for other threads' thread-end clean-ups that are
// under way.
void RunShutdownStep();

}  // namespace vexatls
