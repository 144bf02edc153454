// The patterned bytes every test file holds, for programs that cannot link
// the suite's fixtures (they load the library themselves, or run before
// main).
#pragma once

#include <cstddef>
#include <vector>

namespace nbio_test {

// A byte pattern that differs with the offset, so misplaced steps show.
inline std::vector<unsigned char> pattern(size_t len, unsigned seed = 0) {
  std::vector<unsigned char> bytes(len);
  for (size_t i = 0; i < len; ++i)
    bytes[i] = static_cast<unsigned char>(((i + seed) * 2654435761u) >> 13);
  return bytes;
}

}  // namespace nbio_test
