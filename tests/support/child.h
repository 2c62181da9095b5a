// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child process, for what ends or changes the process:
// exit, unload, exhausting the system's thread keys, hangs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vexatls_test {

struct ChildResult {
  int exit_code;       // -1 if the child did not exit normally
  int signal;          // the signal that ended it, or 0
  bool hung;           // still running at its deadline, and killed then
  std::string output;  // every line the child wrote with EmitLine, in order
};

// Forks, runs `body` in the child and then _exit(0)s unless `body` ends the process
// itself. The parent waits and returns what happened.
ChildResult RunInChild(const std::function<void()>& body);

// The same, but a child still running `deadline` after the fork is killed with SIGKILL
// and reported as hung, with whatever it wrote until then.
ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds deadline);

// How the child ended, in words: "exit 0", "signal 11 (Segmentation fault)" or "hung,
// killed at its deadline", so that a failed expectation says what happened.
std::string DescribeEnd(const ChildResult& result);

// Writes one line to the parent; safe to call from any thread of the child and from
// clean-ups that run at exit.
void EmitLine(const std::string& line);

// From inside a child's body: replaces the child with the program argv[0], whose standard
// output then reaches the parent as EmitLine's lines do. Never returns; exits 127 if the
// program cannot be run.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv);

// From inside a child's body: turns off LeakSanitizer's exit-time check for this process
// (nothing elsewhere). Its tracer crashes when exit is called while other threads run or
// from a thread other than main, and a child forked from a worker sees objects that only
// the vanished main thread's stack referred to as leaked. Every other process keeps the
// check. Does nothing in builds without AddressSanitizer.
void SkipLeakCheck();

}  // namespace vexatls_test
