/*
 * Puts replacements in front of the C library's system call wrappers and makes chosen runs of
 * calls fail. Each kind of call has its own entry in a table, set by fail() and used up by
 * fails_now(), so several faults can wait side by side. The count of failures is shared by all
 * kinds and cleared only by disarm(), which a test calls at its end to read it and to keep
 * leftover faults from later code.
 */
#include "failing_syscalls.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace nbio_syscall_fault {
namespace {

// The table is sized by the last enumerator, so lock must stay last or the entries after it would
// fall outside.
constexpr int call_count = static_cast<int>(Call::lock) + 1;

struct Armed {
  uint64_t skip = 0;   // calls still to pass before the first failure
  uint64_t left = 0;   // failures still to make
  int error = 0;
};

Armed armed[call_count];
uint64_t struck = 0;

bool fails_now(Call which) {
  Armed &a = armed[static_cast<int>(which)];
  if (a.left == 0) return false;
  // Calls to skip are used up before any failure is spent: for nth 3 and times 2, skip and left
  // are both 2, so calls 1 and 2 pass, 3 and 4 fail, and 5 passes again.
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  --a.left;
  ++struck;
  // With an error of 0 the caller sees whatever errno held before the call.
  if (a.error != 0) errno = a.error;
  return true;
}

template <typename Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail(Call which, uint64_t nth, int error, uint64_t times) {
  // nth must be at least 1, because the subtraction is unsigned. Arming a kind again replaces its
  // entry, while failures already counted stay in struck.
  armed[static_cast<int>(which)] = Armed{nth - 1, times, error};
}

uint64_t disarm() {
  for (Armed &a : armed) a = Armed{};
  const uint64_t count = struck;
  struck = 0;
  return count;
}

}  // namespace nbio_syscall_fault

using nbio_syscall_fault::Call;
using nbio_syscall_fault::fails_now;
using nbio_syscall_fault::real;

extern "C" {

int openat(int dir_fd, const char *name, int flags, ...) {
  static const auto next = real<int (*)(int, const char *, int, ...)>("openat");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return fails_now(Call::openat) ? -1 : next(dir_fd, name, flags, mode);
}

FILE *fdopen(int fd, const char *mode) {
  static const auto next = real<FILE *(*)(int, const char *)>("fdopen");
  return fails_now(Call::fdopen) ? nullptr : next(fd, mode);
}

int setvbuf(FILE *f, char *buf, int mode, size_t size) {
  static const auto next = real<int (*)(FILE *, char *, int, size_t)>("setvbuf");
  return fails_now(Call::setvbuf) ? EOF : next(f, buf, mode, size);
}

int fchmod(int fd, mode_t mode) {
  static const auto next = real<int (*)(int, mode_t)>("fchmod");
  return fails_now(Call::fchmod) ? -1 : next(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  static const auto next = real<int (*)(int, uid_t, gid_t)>("fchown");
  return fails_now(Call::fchown) ? -1 : next(fd, owner, group);
}

ssize_t readlink(const char *path, char *buf, size_t size) {
  static const auto next = real<ssize_t (*)(const char *, char *, size_t)>("readlink");
  return fails_now(Call::readlink) ? -1 : next(path, buf, size);
}

ssize_t getrandom(void *buf, size_t size, unsigned flags) {
  static const auto next = real<ssize_t (*)(void *, size_t, unsigned)>("getrandom");
  return fails_now(Call::getrandom) ? -1 : next(buf, size, flags);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned flags) {
  static const auto next = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  return fails_now(Call::sync_file_range) ? -1 : next(fd, offset, count, flags);
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  return fails_now(Call::fdatasync) ? -1 : next(fd);
}

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  return fails_now(Call::fsync) ? -1 : next(fd);
}

int renameat(int old_dir, const char *old_name, int new_dir, const char *new_name) {
  static const auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
  return fails_now(Call::renameat) ? -1 : next(old_dir, old_name, new_dir, new_name);
}

// Every command's argument is passed on as a pointer, as the C library's own
// fcntl reads it.
int fcntl(int fd, int cmd, ...) {
  static const auto next = real<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void *arg = va_arg(args, void *);
  va_end(args);
  // The command is compared first, so other fcntl commands neither fail nor use up the count armed
  // for lock.
  return cmd == F_OFD_SETLK && fails_now(Call::lock) ? -1 : next(fd, cmd, arg);
}
}
