// SPDX-License-Identifier: MIT
// Forked child processes that report back through a pipe and their exit status.
#include "support/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
namespace {
bool LeakCheckOff = false;
}  // namespace
// LeakSanitizer asks the program whether to run its exit-time check.
extern "C" int __lsan_is_turned_off() { return LeakCheckOff; }
#endif

namespace vexatls_test {

void SkipLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
  LeakCheckOff = true;
#endif
}

namespace {

int ChildPipe = -1;

// Forks and runs `body` in the child; in the parent, reads the child's lines until the
// pipe closes or, with a deadline, until it passes, then kills the child.
ChildResult RunChild(const std::function<void()>& body, const std::chrono::milliseconds* deadline) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[0]);
    ChildPipe = fds[1];
    body();
    _exit(0);
  }
  close(fds[1]);
  ChildResult result{-1, 0, false, {}};
  const auto end = std::chrono::steady_clock::now() + (deadline ? *deadline : std::chrono::milliseconds(0));
  char buffer[4096];
  for (;;) {
    if (deadline != nullptr && !result.hung) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd ready{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        // Still running: whatever it waits for will not come. Killing it closes the pipe.
        kill(pid, SIGKILL);
        result.hung = true;
      }
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && !result.hung) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

void EmitLine(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: lines from several threads never interleave (PIPE_BUF).
  if (write(ChildPipe, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

ChildResult RunInChild(const std::function<void()>& body) { return RunChild(body, nullptr); }

ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds deadline) {
  return RunChild(body, &deadline);
}

std::string DescribeEnd(const ChildResult& result) {
  if (result.hung) return "hung, killed at its deadline";
  if (result.signal != 0) {
    return "signal " + std::to_string(result.signal) + " (" + strsignal(result.signal) + ")";
  }
  return "exit " + std::to_string(result.exit_code);
}

void ExecInChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (dup2(ChildPipe, STDOUT_FILENO) < 0) _exit(127);
  execv(args[0], args.data());
  EmitLine(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno));
  _exit(127);
}

}  // namespace vexatls_test
