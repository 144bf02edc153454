/*
 * Passes a job to a fresh process and gets its measurements back through shared memory. The runner
 * backs one Sample with a memory file whose descriptor the child inherits; run() clears it, then
 * forks and executes the program with the job as arguments. In the child, child_main maps the same
 * descriptor, runs the chosen case and leaves its figures there for the parent to read after
 * waitpid.
 */
#include "child.hpp"

#include "cases.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

Sample *map_sample(int fd) {
  void *at = mmap(nullptr, sizeof(Sample), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<Sample *>(at);
}

// A field of /proc/self/status in KiB, or -1.
int64_t status_kib(const char *field) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kib = std::strtoll(line + n, nullptr, 10);
  std::fclose(f);
  return kib;
}

// Starts the peak count afresh, so the peak is this case's alone.
void reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) std::perror("clear_refs");
  close(fd);
}

}  // namespace

ChildRunner::ChildRunner(std::string self) : self_(std::move(self)) {
  // No close-on-exec flag is set, so the descriptor stays open across execv and its number is
  // still valid in the child.
  fd_ = memfd_create("nbio-bench-sample", 0);
  if (fd_ < 0 || ftruncate(fd_, sizeof(Sample)) != 0 || !(shared_ = map_sample(fd_)))
    throw std::runtime_error("cannot share a sample with the children");
}

ChildRunner::~ChildRunner() {
  if (shared_) munmap(shared_, sizeof(Sample));
  if (fd_ >= 0) close(fd_);
}

bool ChildRunner::run(size_t index, const Job &job) {
  // Clears `ok` as well, so a child that dies early cannot pass with the previous run's result.
  std::memset(shared_, 0, sizeof(Sample));
  // child_main reads the five values after "--child" by position, so both lists must change
  // together.
  const std::string args[] = {self_, "--child", std::to_string(index), std::to_string(job.size),
                              std::to_string(job.reps), std::to_string(fd_), job.path};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    char *argv[8];
    for (size_t i = 0; i < 7; ++i) argv[i] = const_cast<char *>(args[i].c_str());
    argv[7] = nullptr;
    execv(argv[0], argv);
    // Reached only if execv fails; _exit skips the exit handlers and stdio flushing copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && shared_->ok == 1;
}

int child_main(int argc, char **argv) {
  if (argc != 5) return 2;
  const size_t index = std::strtoull(argv[0], nullptr, 10);
  const Job job{argv[4], std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2])};
  Sample *sample = map_sample(std::atoi(argv[3]));
  const auto &cases = all_cases();
  if (!sample || index >= cases.size()) return 2;
  // Touch every page of the shared sample before the base is taken.
  std::memset(sample, 0, sizeof(Sample));
  reset_peak();
  // The base is read just before the case, so peak_kib minus base_kib shows the memory the case
  // added.
  sample->base_kib = status_kib("VmRSS:");
  const bool ok = cases[index].run(job, *sample);
  sample->peak_kib = status_kib("VmHWM:");
  sample->ok = ok ? 1 : 0;
  return ok ? 0 : 1;
}

}  // namespace bench
