// slow_calls_bench DIR [ROUNDS]: how long each nbio call of an
// asynchronous transfer takes when DIR lives on a slow device. Modes 0, 1,
// 3, 4 and 6 move 64 KiB, 1 MiB and 16 MiB, each with its open on the
// engine (NBIO_ASYNC | NBIO_DEFER_OPEN) and on the caller (NBIO_ASYNC),
// side by side in each round; nbio_iterate is called once every 250 us.
// Last, a 16 MiB mode-1 save is cancelled 20 ms in. Each figure is the
// median over ROUNDS rounds (default 3), with their range. The files it
// makes in DIR stay there, so that a device without unlink can be used.
#include "../row_names.hpp"
#include "slow_calls.hpp"
#include "stats.hpp"

#include <nbio/nbio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace slow_bench {
namespace {

using bench_rows::mode_name;
using bench_rows::size_name;

constexpr size_t kib = 1024, mib = 1024 * kib;
constexpr double cancel_after_ms = 20;

struct Row {
  unsigned mode;
  size_t len;
  unsigned flags;
  bool cancelled;
  std::vector<Transfer> runs;
};

bool reads(unsigned mode) { return mode == NBIO_MODE_READ || mode == NBIO_MODE_READ_WHOLE; }

std::string row_name(const Row &row) {
  return std::string(mode_name(row.mode)) + " " + size_name(row.len) +
         (row.flags & NBIO_DEFER_OPEN ? " defer" : " async") + (row.cancelled ? " cancel" : "");
}

// Reads read files made once; each save replaces a file of its own length,
// made just before it, so every round meets the same file.
std::string path_of(const std::string &dir, const Row &row) {
  return dir + "\\" + (reads(row.mode) ? "read-" : "save-") + std::to_string(row.len) + ".bin";
}

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const unsigned mode :
       {NBIO_MODE_READ, NBIO_MODE_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_WRITE_WHOLE, NBIO_MODE_WRITE_ATOMIC})
    for (const size_t len : {64 * kib, mib, 16 * mib})
      for (const unsigned flags : {NBIO_ASYNC | NBIO_DEFER_OPEN, NBIO_ASYNC})
        all.push_back({mode, len, flags, false, {}});
  for (const unsigned flags : {NBIO_ASYNC | NBIO_DEFER_OPEN, NBIO_ASYNC})
    all.push_back({NBIO_MODE_WRITE, 16 * mib, flags, true, {}});
  return all;
}

void print_figure(const std::vector<Transfer> &runs, double Transfer::*which) {
  std::vector<double> values;
  for (const Transfer &t : runs) values.push_back(t.*which);
  char range[40];
  std::snprintf(range, sizeof range, "[%.0f-%.0f]", pool_bench::percentile(values, 0), pool_bench::largest(values));
  std::printf(" %8.0f %-13s", pool_bench::median(values), range);
}

[[noreturn]] void die(const std::string &why) {
  std::fprintf(stderr, "slow_calls_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace
}  // namespace slow_bench

int main(int argc, char **argv) {
  using namespace slow_bench;
  if (argc < 2 || argc > 3 || (argc == 3 && std::atoi(argv[2]) < 1)) {
    std::fprintf(stderr, "usage: slow_calls_bench DIR [ROUNDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 3;
  std::vector<Row> all = rows();
  for (const size_t len : {64 * kib, mib, 16 * mib})
    if (const std::string why = make_file(path_of(dir, {NBIO_MODE_READ, len, 0, false, {}}), len); !why.empty())
      die(why);
  std::vector<std::string> failures;
  for (int round = 0; round < rounds; ++round) {
    for (Row &row : all) {
      const std::string path = path_of(dir, row);
      if (!reads(row.mode))
        if (const std::string why = make_file(path, row.len); !why.empty()) die(why);
      Transfer t = row.cancelled ? time_cancel(path, row.mode, row.flags, row.len, cancel_after_ms)
                                 : time_transfer(path, row.mode, row.flags, row.len);
      if (!t.failure.empty()) failures.push_back(row_name(row) + ", round " + std::to_string(round + 1) + ": " + t.failure);
      row.runs.push_back(t);
    }
  }
  std::printf("slow_calls_bench: %s, %d rounds, nbio_iterate every %.0f us; median [min-max] over the rounds\n",
              dir.c_str(), rounds, call_gap_us);
  std::printf("defer: NBIO_ASYNC | NBIO_DEFER_OPEN; async: NBIO_ASYNC; cancel: nbio_cancel %.0f ms into the save\n",
              cancel_after_ms);
  std::printf("%-28s", "row");
  for (const char *figure : {"max call us", "open us", "free us", "total ms", "cancel us"})
    std::printf(" %-22s", figure);
  std::printf("\n");
  for (const Row &row : all) {
    std::printf("%-28s", row_name(row).c_str());
    print_figure(row.runs, &Transfer::max_call_us);
    print_figure(row.runs, &Transfer::open_us);
    print_figure(row.runs, &Transfer::free_us);
    print_figure(row.runs, &Transfer::total_ms);
    if (row.cancelled) print_figure(row.runs, &Transfer::cancel_us);
    std::printf("\n");
  }
  for (const std::string &failure : failures) std::fprintf(stderr, "slow_calls_bench: %s\n", failure.c_str());
  return failures.empty() ? 0 : 1;
}
