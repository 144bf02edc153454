// Long model-check runs: nbio_model_check [OPS [SEED [MISUSE_PER_MILLE [async|deferred]]]]
// (deferred: async handles that open on the engine too).
// Prints the operations run and exits 0, or prints what differed and exits 1.
#include "driver.hpp"

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

#ifdef _WIN32
// Windows has no fork: a misuse's child runs this program again from its
// start and dies by abort() with its folder still there. Each child makes
// its folder beside the first run's, named after it, and that run removes
// them all with its own.
constexpr const char *first_run_dir = "NBIO_MODEL_CHECK_DIR";

std::string make_run_dir() {
  const char *first = std::getenv(first_run_dir);
  std::string dir = first ? std::string(first) + "-" + std::to_string(_getpid())
                          : (std::filesystem::temp_directory_path() / "nbio-model-XXXXXX").string();
  if ((!first && !_mktemp(dir.data())) || _mkdir(dir.c_str()) != 0) return {};
  if (!first) _putenv_s(first_run_dir, dir.c_str());
  return dir;
}

void remove_run_dirs(const std::string &dir) {
  std::filesystem::remove_all(dir);
  const std::filesystem::path mine(dir);
  const std::string children = mine.filename().string() + "-";
  for (const auto &entry : std::filesystem::directory_iterator(mine.parent_path()))
    if (entry.path().filename().string().rfind(children, 0) == 0) std::filesystem::remove_all(entry.path());
}
#else
std::string make_run_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "nbio-model-XXXXXX").string();
  return mkdtemp(dir.data()) ? dir : std::string{};
}

void remove_run_dirs(const std::string &dir) { std::filesystem::remove_all(dir); }
#endif

}  // namespace

int main(int argc, char **argv) {
  const uint64_t ops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const unsigned misuse = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 2;
  const std::string engine_flags = argc > 4 ? argv[4] : "";
  const unsigned flags = engine_flags == "async"      ? NBIO_ASYNC
                         : engine_flags == "deferred" ? NBIO_ASYNC | NBIO_DEFER_OPEN
                                                      : 0u;
  const std::string dir = make_run_dir();
  if (dir.empty()) {
    std::perror("cannot make a folder for the run");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  uint64_t done = 0, misuses = 0;
  {
    nbio_model::Driver driver(dir, {misuse, true, flags});
    nbio_model::RandomSource source(seed);
    failure = driver.run(source, ops);
    done = driver.operations();
    misuses = driver.misuses();
  }
  remove_run_dirs(dir);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!failure.empty()) {
    std::printf("seed %llu: MISMATCH %s", static_cast<unsigned long long>(seed), failure.c_str());
    return 1;
  }
  std::printf("seed %llu: %llu operations (%llu misuses in a child) matched the model in %.1f s\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(misuses), seconds);
  return 0;
}
