// SPDX-License-Identifier: MIT
// Process-wide state of the exported functions that the shutdown step also uses.
#pragma once

#include <atomic>

namespace vexatls {

// Set once, by the shutdown step at process exit or unload; never cleared. The step then
// sets ThreadObjectKey to 0, so that the table functions find no table, see the flag and
// refuse every call.
extern std::atomic<bool> ShutdownFlag;

}  // namespace vexatls
