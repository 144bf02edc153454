// Fails chosen calls of the system calls an atomic save makes (and the
// fdopen of an async handle's late stream), with a chosen errno (0 stands
// for a C library that sets none: errno is left as it was), so the tests
// reach the paths that only a misbehaving kernel, file system or C library
// takes. Each call can be armed on its own, several at once; the
// replacements forward to the C library's own functions.
#pragma once

#include <cstdint>

namespace nbio_syscall_fault {

enum class Call {
  openat,
  fdopen,
  setvbuf,
  fchmod,
  fchown,
  readlink,
  getrandom,
  sync_file_range,
  fdatasync,
  fsync,
  renameat,
  lock,  // fcntl with F_OFD_SETLK; other fcntl commands pass
};

// Calls `nth` to `nth + times - 1` of `which` from now on (1 is the next)
// fail with `error`.
void fail(Call which, uint64_t nth, int error, uint64_t times = 1);

// Stops failing every call; returns how many calls failed since arming.
uint64_t disarm();

}  // namespace nbio_syscall_fault
