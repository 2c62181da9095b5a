// SPDX-License-Identifier: MIT
// Process-wide state of the exported functions that the shutdown step also uses.
#pragma once

#include <atomic>

namespace vexatls {

// Set once, by the shutdown step at process exit or unload; never cleared. Every table
// function looks at it first and refuses the call once it is set.
extern std::atomic<bool> ShutdownFlag;

}  // namespace vexatls
