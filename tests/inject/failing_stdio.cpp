/*
 * Stands in front of five C library functions and makes one chosen call of one of them fail. Each
 * replacement looks up the next definition with dlsym on its first call, then asks fails_now()
 * whether to fail or to forward. Only one fault can be armed at a time, and it disarms itself once
 * it has struck.
 */
#include "failing_stdio.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace nbio_stdio_fault {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> struck{false};
Call target = Call::fseek;
uint64_t countdown = 0;
int failure_errno = 0;

bool fails_now(Call which) {
  // The tests run left to right, so only calls of the target made while armed use up the
  // countdown: with nth 2 the first passes and the second fails.
  if (!armed || which != target || --countdown != 0) return false;
  armed = false;
  struck = true;
  errno = failure_errno;
  return true;
}

template <typename Fn>
Fn real(const char *name) {
  // RTLD_NEXT skips the replacement itself, which would otherwise call itself without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_nth(Call which, uint64_t nth, int error) {
  target = which;
  countdown = nth;
  failure_errno = error;
  struck = false;
  armed = true;
}

bool disarm() {
  armed = false;
  return struck;
}

}  // namespace nbio_stdio_fault

using nbio_stdio_fault::Call;
using nbio_stdio_fault::fails_now;

extern "C" {

int fseek(FILE *f, long offset, int whence) {
  static const auto next = nbio_stdio_fault::real<int (*)(FILE *, long, int)>("fseek");
  return fails_now(Call::fseek) ? -1 : next(f, offset, whence);
}

long ftell(FILE *f) {
  static const auto next = nbio_stdio_fault::real<long (*)(FILE *)>("ftell");
  return fails_now(Call::ftell) ? -1 : next(f);
}

int fflush(FILE *f) {
  static const auto next = nbio_stdio_fault::real<int (*)(FILE *)>("fflush");
  return fails_now(Call::fflush) ? EOF : next(f);
}

int fstat(int fd, struct stat *st) {
  static const auto next = nbio_stdio_fault::real<int (*)(int, struct stat *)>("fstat");
  return fails_now(Call::fstat) ? -1 : next(fd, st);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  static const auto next = nbio_stdio_fault::real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  return fails_now(Call::pread) ? -1 : next(fd, buf, count, offset);
}
}
