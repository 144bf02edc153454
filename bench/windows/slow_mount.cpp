// slow_mount DIR DELAY_MS COMMAND [ARG...]: mounts the tests' FUSE file
// system at DIR, every file made through it waiting DELAY_MS before each
// read, write and rename, runs COMMAND there and unmounts. The mount is made
// in a private mount namespace, so only COMMAND and what it starts see it,
// and it vanishes with this process. A Wine program run this way needs a
// wineserver started inside too: one already running for its prefix opens
// files where the mount does not exist.
// The file system's watchdog, made for tests, aborts the connection 30 s
// after the mount, so COMMAND must be done by then.
#include "../../tests/fuse/fault_fs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: slow_mount DIR DELAY_MS COMMAND [ARG...]\n");
    return 2;
  }
  nbio_test::FaultFs fs;
  const std::string why = fs.mount(argv[1], true);
  if (!why.empty()) {
    std::fprintf(stderr, "slow_mount: cannot mount at %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  fs.create_delay_ms = static_cast<unsigned>(std::atoi(argv[2]));
  // Forked from this thread, the one that entered the namespace.
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    std::perror("slow_mount: exec");
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    std::perror("slow_mount");
    return 1;
  }
  fs.unmount();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
