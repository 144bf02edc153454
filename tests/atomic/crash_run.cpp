// The long crash run: nbio_crash_run [RUNS [SEED [DIR]]] kills RUNS saves
// (default 5000, seed 1) in a fresh directory under DIR (default the system's
// temporary directory), prints the tally and exits 1 if any kill left the
// target with anything but its old or its new content.
#include "crash_series.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5000;
  const auto seed = static_cast<uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1);
  const std::filesystem::path base = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
  std::string dir = (base / "nbio-crash-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const nbio_test::CrashTally tally = nbio_test::run_crash_series(dir, seed, runs);
  std::printf("seed %u in %s\n%s", seed, dir.c_str(), nbio_test::describe(tally).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return tally.failures == 0 ? 0 : 1;
}
