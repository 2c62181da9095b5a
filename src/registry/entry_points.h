// Process-wide state of the exported functions that the shutdown step also uses.
#pragma once

#include <atomic>

namespace vexatls {

// Set once, by the shutdown step at process exit or unload; never cleared. While it is
// set the table functions refuse every call.
extern std::atomic<bool> ShutdownFlag;

}  // namespace vexatls
