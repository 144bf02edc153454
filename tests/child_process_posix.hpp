// The child runner on POSIX: a forked child runs the code where it stands.
#pragma once

#include "child_process.hpp"
#include "coverage_hook.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace nbio_test {

// A forked child needs no notice of a new test: it starts where it is.
inline void child_runs_restart(const std::string &) {}

// Runs `body` in a forked child with standard output captured; the child
// exits 0 when `body` returns.
inline ChildResult run_in_child(const std::function<void()> &body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // A fuzzer's crash handler would take an abort for a crash of its own.
    std::signal(SIGABRT, SIG_DFL);
    keep_coverage_of_aborting_child();
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Runs `program` in `cwd` with standard output captured.
inline ChildResult run_program(const std::string &program, const std::string &cwd) {
  return run_in_child([&] {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  });
}

}  // namespace nbio_test
