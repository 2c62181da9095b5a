// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child process, for what ends or changes the process:
// exit, unload, exhausting the system's thread keys.
#pragma once

#include <functional>
#include <string>

namespace vexatls_test {

struct ChildResult {
  int exit_code;       // -1 if the child did not exit normally
  int signal;          // the signal that ended it, or 0
  std::string output;  // every line the child wrote with EmitLine, in order
};

// Forks, runs `body` in the child and then _exit(0)s unless `body` ends the process
// itself. The parent waits and returns what happened.
ChildResult RunInChild(const std::function<void()>& body);

// Writes one line to the parent; safe to call from any thread of the child and from
// clean-ups that run at exit.
void EmitLine(const std::string& line);

}  // namespace vexatls_test
