// nbio_bench: the module's whole-file loads and saves against the baselines
// a caller would otherwise write, side by side, with medians over rounds.
// Prints a table and writes results.csv, steps.csv and targets.csv.

#include "cases.hpp"
#include "child.hpp"
#include "results.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Group;

constexpr size_t kib = 1024;
constexpr size_t mib = kib * 1024;

struct Options {
  std::string dir = ".";
  std::string csv_dir = ".";
  // Order matters: the last size is the one prepare() uses to test eviction.
  std::vector<size_t> sizes = {64 * kib, 1 * mib, 64 * mib, 256 * mib};
  int rounds = 7;
  int small_reps = 2000;
  int settle_seconds = 3;
  bool cold = true;
};

const char usage[] =
    "usage: nbio_bench [--dir DIR] [--csv DIR] [--rounds N] [--sizes LIST] [--huge] [--smoke] [--no-cold]\n"
    "                  [--settle S]\n"
    "  --dir DIR     put the scratch directory in DIR (default: the current directory)\n"
    "  --csv DIR     write results.csv, steps.csv and targets.csv into DIR (default: .)\n"
    "  --rounds N    kept rounds, after one warm-up round (default 7)\n"
    "  --sizes LIST  file sizes, e.g. 64K,1M,64M,256M (the default)\n"
    "  --huge        add a 1 GiB file\n"
    "  --smoke       a quick pass: 64K,1M,4M, 3 rounds, fewer small-file repeats\n"
    "  --no-cold     skip the loads from an evicted page cache\n"
    "  --settle S    sleep S seconds before each idle-machine load (default 3; 0 skips them)\n";

// Takes a decimal number with an optional K, M or G: 64K gives 65536. An unknown unit makes the
// scale 0 and is refused, as are zero, text without digits and anything above 1 GiB, such as 2G.
bool parse_size(const std::string &text, size_t &size) {
  char *end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  const std::string unit = end;
  const size_t scale = unit.empty() ? 1 : unit == "K" ? kib : unit == "M" ? mib : unit == "G" ? mib * 1024 : 0;
  size = static_cast<size_t>(n) * scale;
  return n > 0 && scale > 0 && size <= (size_t{1} << 30);
}

// Options apply from left to right, so a later one wins: --smoke after --sizes replaces the list,
// and --huge after either adds to it. An option that lacks its value falls through to the final
// else and is refused.
bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (arg == "--dir" && has_value) {
      o.dir = argv[++i];
    } else if (arg == "--csv" && has_value) {
      o.csv_dir = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      o.rounds = std::atoi(argv[++i]);
      if (o.rounds < 1) return false;
    } else if (arg == "--sizes" && has_value) {
      o.sizes.clear();
      std::string list = argv[++i];
      // The <= lets an empty last piece be seen, so a trailing comma is refused. For 64K,1M the
      // pieces start at 0 and 4, then `at` becomes 7, past the length of 6, and the loop ends.
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        size_t size = 0;
        if (!parse_size(list.substr(at, comma - at), size)) return false;
        o.sizes.push_back(size);
        at = comma + 1;
      }
    } else if (arg == "--huge") {
      o.sizes.push_back(1024 * mib);
    } else if (arg == "--smoke") {
      o.sizes = {64 * kib, 1 * mib, 4 * mib};
      o.rounds = 3;
      o.small_reps = 200;
      o.settle_seconds = 0;
    } else if (arg == "--settle" && has_value) {
      o.settle_seconds = std::atoi(argv[++i]);
      if (o.settle_seconds < 0) return false;
    } else if (arg == "--no-cold") {
      o.cold = false;
    } else {
      return false;
    }
  }
  return true;
}

std::string first_line_with(const char *path, const char *key) {
  std::ifstream in(path);
  std::string line;
  // rfind() with position 0 tests for a prefix. The value starts after the colon and, if there is
  // one, the space behind it; without a matching line the result is "unknown".
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1 + (line.find(": ") != std::string::npos));
  return "unknown";
}

std::string read_line(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.empty() ? "unknown" : line;
}

const char *filesystem_of(const std::string &dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return "unknown";
  // f_type is signed on some platforms, and the cast makes constants with the top bit set, such as
  // the btrfs one, compare equal there.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x65735546: return "fuse";
    case 0x794c7630: return "overlayfs";
    default: return "other";
  }
}

void print_machine(const Options &o, FILE *out) {
  utsname u{};
  uname(&u);
  // The temporary strings behind the c_str() calls live until the fprintf() call has returned.
  std::fprintf(out, "machine: %ld cpus, %s, Linux %s, scratch on %s, THP %s\n", sysconf(_SC_NPROCESSORS_ONLN),
               first_line_with("/proc/cpuinfo", "model name").c_str(), u.release, filesystem_of(o.dir),
               read_line("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
}

// Writes the file in chunks of up to 1 MiB. Each is filled from its offset in the file, so the
// pattern does not depend on how the writes are cut.
bool write_pattern_file(const std::string &path, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(mib);
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const size_t n = std::min(chunk.size(), size - done);
    bench::fill_pattern(chunk.data(), n, done);
    // A short write counts as a failure and ends the loop.
    ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  // Written back, so that eviction can drop every page.
  ok = ok && fsync(fd) == 0;
  // close() stands first so that the descriptor is released even when a write failed.
  return close(fd) == 0 && ok;
}

// Drops the file's pages from the page cache; they are clean, so all go.
void evict(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Share of the file's pages now in the page cache, from 0 to 1. Mapping a file reads none of it,
// so asking does not disturb the answer. A file that cannot be opened or mapped counts as fully
// resident, so it does not pass for evicted.
double resident_fraction(const std::string &path, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 1;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One byte a page, rounded up: 4097 bytes with 4096-byte pages need two. Only the lowest bit of
  // each byte tells whether the page is resident.
  std::vector<unsigned char> in_core((size + page - 1) / page);
  size_t resident = 0;
  if (mincore(map, size, in_core.data()) == 0)
    for (unsigned char c : in_core) resident += c & 1;
  munmap(map, size);
  return static_cast<double>(resident) / static_cast<double>(in_core.size());
}

std::string self_path() {
  char path[4096];
  // readlink() adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return path;
}

// Owns the scratch files and the collected results. The order is prepare(), run(), cleanup(), then
// results(). It keeps a reference to the options, which must outlive it. Cases go through runner_,
// whose latest sample is copied into results_ after each kept run.
class Bench {
 public:
  Bench(const Options &o, const std::string &scratch) : o_(o), scratch_(scratch), runner_(self_path()) {
    results_.sizes = o.sizes;
    results_.small_size = 4 * kib;
    results_.rounds = o.rounds;
    results_.small_reps = o.small_reps;
    results_.settle_seconds = o.settle_seconds;
  }

  bool prepare() {
    for (size_t size : o_.sizes)
      if (!write_pattern_file(load_path(size), size)) return false;
    if (!write_pattern_file(small_path(), results_.small_size)) return false;
    if (o_.cold) {
      // Only the last size in the list is tested; the fraction still resident after eviction goes
      // into the results.
      const size_t size = o_.sizes.back();
      evict(load_path(size));
      results_.cold_resident = resident_fraction(load_path(size), size);
    }
    return true;
  }

  // Round 0 warms caches and is not kept. Within a round every case runs
  // once per size, in an order shuffled afresh each round: a case that runs
  // right after another gets the memory that one just freed, warm.
  bool run() {
    // One round more than asked for: 7 kept rounds take 8 passes, as round 0 is dropped.
    for (int round = 0; round <= o_.rounds; ++round) {
      std::fprintf(stderr, "round %d of %d%s\n", round, o_.rounds, round == 0 ? " (warm-up)" : "");
      for (size_t size : o_.sizes) {
        for (Group group : {Group::load, Group::save, Group::cold}) {
          if (group == Group::cold && !o_.cold) continue;
          if (!run_group(group, size, round)) return false;
        }
      }
      if (!run_group(Group::small, results_.small_size, round)) return false;
      if (o_.settle_seconds > 0 && !run_group(Group::idle, bench::target_size(results_), round)) return false;
      if (!run_group(Group::paced, bench::target_size(results_), round)) return false;
    }
    return true;
  }

  // Also serves a run that stopped early, so files that were never made are simply not found.
  // rmdir() removes the directory only once it is empty.
  void cleanup() {
    for (size_t size : o_.sizes) {
      unlink(load_path(size).c_str());
      unlink(save_path(size).c_str());
    }
    unlink(small_path().c_str());
    rmdir(scratch_.c_str());
  }

  const bench::Results &results() const { return results_; }

 private:
  std::string load_path(size_t size) const { return scratch_ + "/load-" + std::to_string(size) + ".bin"; }
  std::string save_path(size_t size) const { return scratch_ + "/save-" + std::to_string(size) + ".bin"; }
  std::string small_path() const { return scratch_ + "/small.bin"; }

  bool run_group(Group group, size_t size, int round) {
    const auto &cases = bench::all_cases();
    std::vector<size_t> picked;
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].group == group) picked.push_back(i);
    // The seed depends on the round and the group alone, so a rerun with the same standard library
    // repeats the order, and within a round all sizes of a group share it.
    std::mt19937 shuffle(static_cast<unsigned>(round * 7919 + static_cast<int>(group)));
    std::shuffle(picked.begin(), picked.end(), shuffle);
    for (const size_t index : picked) {
      const std::string path = group == Group::save    ? save_path(size)
                               : group == Group::small ? small_path()
                                                       : load_path(size);
      // Evicted before every case, since the case before it has just read the same file into the
      // cache.
      if (group == Group::cold) evict(path);
      // Free memory the guest has reported to the host comes back only
      // through a fault on the host: that is what an idle machine pays.
      if (group == Group::idle) sleep(static_cast<unsigned>(o_.settle_seconds));
      // The job borrows the characters of `path`, which therefore has to live until the run is
      // over.
      const bench::Job job{path.c_str(), size, o_.small_reps};
      if (!runner_.run(index, job)) {
        std::fprintf(stderr, "nbio_bench: case %s at %s failed\n", cases[index].name, bench::size_label(size).c_str());
        return false;
      }
      // The sample belongs to the latest run, so it is kept before the next case starts.
      if (round > 0) keep(cases[index].name, size);
    }
    return true;
  }

  void keep(const char *name, size_t size) {
    const bench::Sample &s = runner_.sample();
    // The first kept sample of a name and size creates its entry; later rounds add to it.
    bench::Runs &runs = results_.runs[{name, size}];
    runs.total_ns.push_back(s.total_ns);
    runs.open_ns.push_back(s.open_ns);
    // Memory beyond what the child already used: a peak of 5000 KiB over a base of 3000 gives
    // 2000.
    runs.extra_kib.push_back(s.peak_kib - s.base_kib);
    runs.caller_cpu_ns.push_back(s.caller_cpu_ns);
    runs.process_cpu_ns.push_back(s.process_cpu_ns);
    // Step times of all rounds go into one flat list, while the other figures get one entry a
    // round.
    runs.step_ns.insert(runs.step_ns.end(), s.step_ns, s.step_ns + s.steps);
  }

  const Options &o_;
  std::string scratch_;
  bench::ChildRunner runner_;
  bench::Results results_;
};

int run_bench(const Options &o) {
  std::string scratch = o.dir + "/nbio-bench-XXXXXX";
  // mkdtemp() replaces the X's in place, so `scratch` holds the real name from here on.
  if (!mkdtemp(scratch.data())) {
    std::perror("nbio_bench: scratch directory");
    return 1;
  }
  print_machine(o, stdout);
  Bench bench(o, scratch);
  // A failed prepare() skips the rounds, but cleanup() still runs and removes what was written.
  const bool ok = bench.prepare() && bench.run();
  bench.cleanup();
  if (!ok) return 1;
  bench::print_report(bench.results(), stdout);
  if (!bench::write_csv(bench.results(), o.csv_dir)) {
    std::perror("nbio_bench: writing the CSV files");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Tested before the options are parsed, as parse() does not know --child. The child gets only
  // the arguments that follow it.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return bench::child_main(argc - 2, argv + 2);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(usage, stderr);
    // Exit code 2 marks a usage error; a failed run or an exception gives 1.
    return 2;
  }
  try {
    return run_bench(o);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "nbio_bench: %s\n", e.what());
    return 1;
  }
}
