// Helpers for the C++ interface's tests.
#pragma once

#include <nbio/nbio.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace nbio_test {

// A view, not a copy: it holds only while the vector lives and keeps its storage.
inline std::span<const std::byte> bytes_of(const std::vector<unsigned char> &v) {
  return std::as_bytes(std::span(v));
}

// Copying lets tests compare with pattern() directly.
inline std::vector<unsigned char> copy_of(std::span<const std::byte> s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  return {p, p + s.size()};
}

}  // namespace nbio_test
