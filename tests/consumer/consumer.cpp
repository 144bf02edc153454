// A C++20 user of nbio: saves bytes crash-safely and loads them back through
// nbio.hpp, and prints the header's version for the test to compare.
#include <nbio/nbio.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::vector<std::byte> bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7);
  if (const std::error_code ec = nbio::save(argv[1], bytes)) {
    std::fprintf(stderr, "consumer: save failed: %s\n", ec.message().c_str());
    return 1;
  }
  std::error_code ec;
  const nbio::bytes file = nbio::load(argv[1], ec);
  if (ec || !std::ranges::equal(file.span(), bytes)) {
    std::fprintf(stderr, "consumer: load failed: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("%d.%d.%d\n", NBIO_VERSION_MAJOR, NBIO_VERSION_MINOR, NBIO_VERSION_PATCH);
  return 0;
}
