// How long each nbio call of one asynchronous transfer takes, the caller
// calling nbio_iterate at a steady pace as a program's frame loop would.
#pragma once

#include <cstddef>
#include <string>

namespace slow_bench {

struct Transfer {
  double max_call_us = 0;  // the slowest call, the open and the free among them
  double open_us = 0, free_us = 0, total_ms = 0;
  double cancel_us = 0;  // only for a cancelled transfer
  std::string failure;   // empty when every byte moved as it should
};

// The gap between nbio_iterate calls.
constexpr double call_gap_us = 250;

// Fills `path` with `len` bytes of the pattern a read checks, untimed.
// Returns an empty string or why it could not.
std::string make_file(const std::string &path, size_t len);

// Opens `path` in `mode` | `flags`, moves `len` bytes (a reading mode
// reads a file make_file gave), iterating until done, and frees.
Transfer time_transfer(const std::string &path, unsigned mode, unsigned flags, size_t len);

// The same for a save of `len` bytes in `mode`, cancelled once it has run
// for `cancel_after_ms`; failure says so if it finished first.
Transfer time_cancel(const std::string &path, unsigned mode, unsigned flags, size_t len, double cancel_after_ms);

}  // namespace slow_bench
