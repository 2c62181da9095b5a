// SPDX-License-Identifier: MIT
// Forked child processes that report back through a pipe and their exit status.
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vexatls_test {

namespace {
int ChildPipe = -1;
}  // namespace

void EmitLine(const std::string& line) {
  const std::string text = line + "\n";
  // One write per line: lines from several threads never interleave (PIPE_BUF).
  if (write(ChildPipe, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(98);
}

ChildResult RunInChild(const std::function<void()>& body) {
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
  ChildResult result{-1, 0, {}};
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vexatls_test
