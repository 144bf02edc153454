// The long crash run: nbio_crash_run [RUNS [SEED [DIR]]] kills RUNS saves
// (default 5000, seed 1) in a fresh directory under DIR (default the system's
// temporary directory), prints the tally and exits 1 if any kill left the
// target with anything but its old or its new content.
#include "crash_series.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

// A new directory of its own under `base`; empty when none can be made.
std::string fresh_directory(const std::filesystem::path &base) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base / ("nbio-crash-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) return dir.string();
  }
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
  const auto seed = static_cast<uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
  const std::filesystem::path base = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  const std::string dir = fresh_directory(base);
  if (dir.empty()) {
    std::fprintf(stderr, "cannot make a directory under %s\n", base.string().c_str());
    return 2;
  }
  const nbio_test::CrashTally tally = nbio_test::run_crash_series(dir, seed, runs);
  std::printf("seed %u in %s\n%s", seed, dir.c_str(), nbio_test::describe(tally).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return tally.failures == 0 ? 0 : 1;
}
