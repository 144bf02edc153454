// Fails one chosen call of fseek, ftell, fflush, fstat or pread with a chosen errno
// (0 stands for a C library that sets none), so the tests reach the paths
// that only a misbehaving stream or file system takes. The replacements
// forward to the C library's own functions.
#pragma once

#include <cstdint>

namespace nbio_stdio_fault {

enum class Call { fseek, ftell, fflush, fstat, pread };

// The `nth` call of `which` from now on (1 is the next) fails with `error`.
void fail_nth(Call which, uint64_t nth, int error);

// Stops failing; returns whether the armed failure struck.
bool disarm();

}  // namespace nbio_stdio_fault
