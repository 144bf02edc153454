// The long crash run: nbio_crash_run [RUNS [SEED [DIR]]] kills RUNS saves
// (default 5000, seed 1) in a fresh directory under DIR (default the system's
// temporary directory), prints the tally and exits 1 if any kill left the
// target with anything but its old or its new content, 2 on a wrong command
// line.
#include "crash_series.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

constexpr const char *usage = "usage: nbio_crash_run [RUNS [SEED [DIR]]]\n";
constexpr const char *help =
    "Starts RUNS crash-safe saves (default 5000) one after another and kills\n"
    "each at a point chosen from SEED (default 1), in a fresh directory under\n"
    "DIR (default the system's temporary directory), then prints where the\n"
    "kills landed. Exits 1 if any kill left the target with anything but its\n"
    "old or its new content, 2 on a wrong command line.\n";

// Decimal digits alone, at most `max`: a count that atoi would read as 0 or
// cut short would run another series than the one asked for.
bool whole_number(const char *text, unsigned long max, unsigned long *value) {
  if (*text == '\0') return false;
  unsigned long n = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const auto digit = static_cast<unsigned long>(*c - '0');
    if (n > (max - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

int wrong_command_line(const char *what, const char *text, unsigned long max) {
  std::fprintf(stderr, "nbio_crash_run: %s '%s' is not a whole number from 0 to %lu\n%s", what, text, max, usage);
  return 2;
}

// Why `dir` cannot hold the run's directory; empty when it can.
std::string refuse_base(const std::string &dir) {
  // "[DIR]" copied from the usage line: the brackets only mark what may be
  // left out.
  if (!dir.empty() && dir[0] == '[')
    return "DIR '" + dir + "' is not a directory (the brackets in the usage line mark arguments that may be left out)";
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(dir, ec).type();
  if (type == std::filesystem::file_type::not_found) return "DIR '" + dir + "' does not exist";
  if (type == std::filesystem::file_type::none) return "DIR '" + dir + "' cannot be looked up: " + ec.message();
  if (type != std::filesystem::file_type::directory) return "DIR '" + dir + "' is not a directory";
  return {};
}

// A new directory of its own under `base`; empty when none can be made,
// with the reason in `why`.
std::string fresh_directory(const std::filesystem::path &base, std::error_code *why) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base / ("nbio-crash-" + std::to_string(random()));
    if (std::filesystem::create_directory(dir, *why)) return dir.string();
    if (*why) return {};
  }
  return {};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", usage, help);
    return 0;
  }
  if (argc > 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  unsigned long runs = 5000, seed = 1;
  if (argc > 1 && !whole_number(argv[1], INT_MAX, &runs)) return wrong_command_line("RUNS", argv[1], INT_MAX);
  if (argc > 2 && !whole_number(argv[2], UINT32_MAX, &seed)) return wrong_command_line("SEED", argv[2], UINT32_MAX);
  if (argc > 3) {
    const std::string refused = refuse_base(argv[3]);
    if (!refused.empty()) {
      std::fprintf(stderr, "nbio_crash_run: %s\n%s", refused.c_str(), usage);
      return 2;
    }
  }
  std::error_code why;
  const std::filesystem::path base = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path(why);
  if (why) {
    std::fprintf(stderr, "nbio_crash_run: no temporary directory: %s\n", why.message().c_str());
    return 2;
  }
  const std::string dir = fresh_directory(base, &why);
  if (dir.empty()) {
    std::fprintf(stderr, "nbio_crash_run: cannot make a directory under '%s': %s\n", base.string().c_str(),
                 why ? why.message().c_str() : "every name tried was taken");
    return 2;
  }
  const nbio_test::CrashTally tally =
      nbio_test::run_crash_series(dir, static_cast<uint32_t>(seed), static_cast<int>(runs));
  std::printf("seed %lu in %s\n%s", seed, dir.c_str(), nbio_test::describe(tally).c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return tally.failures == 0 ? 0 : 1;
}
