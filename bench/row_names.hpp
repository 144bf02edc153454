// SPDX-License-Identifier: MIT
// How the slow-device programs (Linux and Windows) name a row: the mode
// and the transfer's size, so that their tables read alike.
#pragma once

#include <nbio/nbio.h>

#include <cstddef>
#include <string>

namespace bench_rows {

inline const char *mode_name(unsigned mode) {
  switch (mode) {
    case NBIO_MODE_READ: return "0 read";
    case NBIO_MODE_WRITE: return "1 write";
    case NBIO_MODE_READ_WHOLE: return "3 read whole";
    case NBIO_MODE_WRITE_WHOLE: return "4 write whole";
    default: return "6 atomic";
  }
}

inline std::string size_name(size_t len) {
  constexpr size_t kib = 1024, mib = 1024 * kib;
  return len >= mib ? std::to_string(len / mib) + " MiB" : std::to_string(len / kib) + " KiB";
}

}  // namespace bench_rows
