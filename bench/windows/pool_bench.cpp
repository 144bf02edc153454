// pool_bench [DIR] [ROUNDS]: the worker engine's own eight threads against
// the system's thread pool, side by side in one run. In each round, with the
// pools taken in a turning order, it times handing one job to a pool (the
// call that queues it) and how long after that call began the caller sees
// it done, for an empty job and for a 1 MiB ReadFile with an OVERLAPPED
// offset from a cached 256 MiB file; then it loads that file in 1 MiB
// pieces with up to 64 in flight through each pool, into a buffer used
// before, into a fresh one calloc gives, and into a fresh one whose pages
// this thread touches first. Then it times the
// library itself: every nbio_iterate call of an asynchronous load of the
// 256 MiB file and of 256 files of 4 KiB. It prints the median over the
// rounds of each round's figure (the median for single jobs), the range of
// those figures, and each pool's ratio to the own threads. DIR (default:
// the current folder) gets a scratch folder, removed at the end; ROUNDS
// defaults to 7.
#include "library_calls.hpp"
#include "stats.hpp"
#include "thread_pools.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pool_bench {
namespace {

constexpr DWORD piece = 1u << 20;
constexpr unsigned large_pieces = 256;
constexpr size_t large_len = size_t{piece} * large_pieces;
constexpr unsigned in_flight = 64;
constexpr unsigned small_files = 256;
constexpr size_t small_len = 4096;
constexpr int empty_jobs_per_round = 200;
constexpr int read_jobs_per_round = 100;
// Between single jobs, so that each finds the pool's threads asleep again,
// as a program handing out one load per frame would.
constexpr double gap_us = 200;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "pool_bench: %s (error %lu)\n", what.c_str(), GetLastError());
  std::exit(1);
}

void spin_for(double us) {
  const clock_type::time_point from = clock_type::now();
  while (us_between(from, clock_type::now()) < us) {
  }
}

void write_file(const std::string &path, size_t len) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) die("cannot create " + path);
  std::vector<char> chunk(std::min<size_t>(len, piece));
  unsigned seed = 12345;
  for (char &c : chunk) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t done = 0; done < len;) {
    DWORD wrote = 0;
    const auto amount = static_cast<DWORD>(std::min(chunk.size(), len - done));
    if (!WriteFile(file, chunk.data(), amount, &wrote, nullptr) || wrote == 0) die("cannot write " + path);
    done += wrote;
  }
  CloseHandle(file);
}

// A file handle as the library's: synchronous, read by position.
HANDLE open_for_reading(const std::string &path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) die("cannot open " + path);
  return file;
}

struct SingleJobs {
  std::vector<double> hand_out_us, done_us;
};

// Hands out `count` jobs one at a time, each once the last is done; a job
// reads piece i % large_pieces of `file` when `file` is given.
SingleJobs time_single_jobs(Pool &pool, HANDLE file, char *buffer, int count) {
  SingleJobs times;
  Job job;
  if (!pool.prepare(job)) die(std::string("cannot prepare a job for ") + pool.name());
  for (int i = 0; i < count; ++i) {
    job.file = file;
    job.into = buffer;
    job.len = file ? piece : 0;
    job.offset = static_cast<unsigned long long>(i % large_pieces) * piece;
    job.got = 0;
    job.done.store(false, std::memory_order_relaxed);
    spin_for(gap_us);
    const clock_type::time_point start = clock_type::now();
    pool.hand_out(job);
    const clock_type::time_point handed = clock_type::now();
    while (!job.done.load(std::memory_order_acquire)) {
    }
    const clock_type::time_point done = clock_type::now();
    if (file && job.got != piece) die(std::string("a read through ") + pool.name() + " came short");
    times.hand_out_us.push_back(us_between(start, handed));
    times.done_us.push_back(us_between(start, done));
  }
  pool.forget(job);
  return times;
}

enum class Block { used_before, fresh, fresh_touched_first };

// Loads the whole of `file` in pieces, `in_flight` at most at once; MiB/s.
// Into `buffer` when it is used_before; otherwise into a block calloc gives
// for the load, as the library's own loads are, its making and freeing timed
// too, and with fresh_touched_first each of its pages written by this
// thread before the first piece is handed out.
double time_large_load(Pool &pool, HANDLE file, char *buffer, Block block) {
  Finished finished;
  std::vector<std::unique_ptr<Job>> jobs;
  for (unsigned i = 0; i < in_flight; ++i) {
    jobs.push_back(std::make_unique<Job>());
    jobs.back()->file = file;
    jobs.back()->len = piece;
    jobs.back()->finished = &finished;
    if (!pool.prepare(*jobs.back())) die(std::string("cannot prepare a job for ") + pool.name());
  }
  if (block == Block::used_before) std::memset(buffer, 0, large_len);
  const clock_type::time_point start = clock_type::now();
  char *fresh = nullptr;
  if (block != Block::used_before) {
    fresh = static_cast<char *>(std::calloc(large_len, 1));
    if (!fresh) die("cannot allocate 256 MiB");
    buffer = fresh;
    if (block == Block::fresh_touched_first)
      for (size_t at = 0; at < large_len; at += 4096) static_cast<volatile char *>(buffer)[at] = 0;
  }
  unsigned next = 0, answered = 0;
  for (auto &job : jobs) {
    job->offset = static_cast<unsigned long long>(next) * piece;
    job->into = buffer + size_t{next++} * piece;
    pool.hand_out(*job);
  }
  std::vector<Job *> done;
  while (answered < large_pieces) {
    finished.take(&done);
    for (Job *job : done) {
      if (job->got != piece) die(std::string("a piece read through ") + pool.name() + " came short");
      ++answered;
      if (next == large_pieces) continue;
      job->offset = static_cast<unsigned long long>(next) * piece;
      job->into = buffer + size_t{next++} * piece;
      pool.hand_out(*job);
    }
  }
  std::free(fresh);
  const double us = us_between(start, clock_type::now());
  for (auto &job : jobs) pool.forget(*job);
  return static_cast<double>(large_len) / (1 << 20) / (us / 1e6);
}

// One figure per round for each pool.
struct PoolFigures {
  std::vector<double> empty_hand_out, empty_done, read_hand_out, read_done, load_mib_s, fresh_load_mib_s, touched_load_mib_s;
};

struct LibraryFigures {
  std::vector<double> large_slowest, large_p50, large_p99, large_calls, large_mib_s;
  std::vector<double> small_slowest, small_p50, small_p99, small_load;
};

void print_row(const char *what, const std::vector<PoolFigures> &figures,
               std::vector<double> PoolFigures::*which) {
  std::printf("%-34s", what);
  for (const PoolFigures &f : figures) {
    const std::vector<double> &v = f.*which;
    std::printf(" %9.1f (%7.1f-%7.1f)", median(v), percentile(v, 0), largest(v));
  }
  const double own = median(figures[0].*which);
  for (size_t i = 1; i < figures.size(); ++i) std::printf("  x%.2f", median(figures[i].*which) / own);
  std::printf("\n");
}

void print_figure(const char *what, const std::vector<double> &v) {
  std::printf("%-44s %9.1f (%.1f-%.1f)\n", what, median(v), percentile(v, 0), largest(v));
}

}  // namespace
}  // namespace pool_bench

int main(int argc, char **argv) {
  using namespace pool_bench;
  const std::string parent = argc > 1 ? argv[1] : ".";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: pool_bench [DIR] [ROUNDS]\n");
    return 2;
  }
  const std::string dir = parent + "\\pool_bench_" + std::to_string(GetCurrentProcessId());
  if (!CreateDirectoryA(dir.c_str(), nullptr)) die("cannot create " + dir);
  const std::string large = dir + "\\large.bin";
  write_file(large, large_len);
  std::vector<std::string> small;
  for (unsigned i = 0; i < small_files; ++i) {
    small.push_back(dir + "\\small" + std::to_string(i) + ".bin");
    write_file(small.back(), small_len);
  }
  HANDLE file = open_for_reading(large);
  std::vector<char> buffer(large_len);

  OwnThreads own(8);
  if (!own.started(8)) die("cannot start 8 threads");
  SystemPool default_pool(0), eight_pool(8);
  if (!default_pool.usable() || !eight_pool.usable()) die("cannot make the system's pools");
  Pool *pools[] = {&own, &default_pool, &eight_pool};
  constexpr size_t pool_count = std::size(pools);

  // A first pass that is not counted: it fills the cache and starts every
  // pool's threads and the library's workers.
  for (Pool *pool : pools) time_large_load(*pool, file, buffer.data(), Block::used_before);
  time_async_loads({large}, large_len);

  std::vector<PoolFigures> figures(pool_count);
  LibraryFigures library;
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < pool_count; ++turn) {
      const size_t at = (turn + static_cast<size_t>(round)) % pool_count;
      Pool &pool = *pools[at];
      PoolFigures &f = figures[at];
      const SingleJobs empty = time_single_jobs(pool, nullptr, nullptr, empty_jobs_per_round);
      f.empty_hand_out.push_back(median(empty.hand_out_us));
      f.empty_done.push_back(median(empty.done_us));
      const SingleJobs read = time_single_jobs(pool, file, buffer.data(), read_jobs_per_round);
      f.read_hand_out.push_back(median(read.hand_out_us));
      f.read_done.push_back(median(read.done_us));
      f.load_mib_s.push_back(time_large_load(pool, file, buffer.data(), Block::used_before));
      f.fresh_load_mib_s.push_back(time_large_load(pool, file, nullptr, Block::fresh));
      f.touched_load_mib_s.push_back(time_large_load(pool, file, nullptr, Block::fresh_touched_first));
    }
    const CallTimes large_calls = time_async_loads({large}, large_len);
    const CallTimes small_calls = time_async_loads(small, small_len);
    for (const CallTimes *t : {&large_calls, &small_calls})
      if (t->failed) die(t->why);
    library.large_slowest.push_back(largest(large_calls.call_us));
    library.large_p50.push_back(median(large_calls.call_us));
    library.large_p99.push_back(percentile(large_calls.call_us, 0.99));
    library.large_calls.push_back(static_cast<double>(large_calls.call_us.size()));
    library.large_mib_s.push_back(static_cast<double>(large_len) / (1 << 20) / (large_calls.load_us[0] / 1e6));
    library.small_slowest.push_back(largest(small_calls.call_us));
    library.small_p50.push_back(median(small_calls.call_us));
    library.small_p99.push_back(percentile(small_calls.call_us, 0.99));
    library.small_load.push_back(median(small_calls.load_us));
  }
  CloseHandle(file);

  std::printf("pool_bench: %d rounds; each figure is the median over the rounds (range over the rounds)\n", rounds);
  std::printf("single jobs: the median of %d empty and %d read jobs a round, one at a time, %.0f us apart\n",
              empty_jobs_per_round, read_jobs_per_round, gap_us);
  std::printf("%-34s", "");
  for (Pool *pool : pools) std::printf(" %-27s", pool->name());
  std::printf("  ratios to the own threads\n");
  print_row("empty job: hand-out call, us", figures, &PoolFigures::empty_hand_out);
  print_row("empty job: seen done after, us", figures, &PoolFigures::empty_done);
  print_row("1 MiB read: hand-out call, us", figures, &PoolFigures::read_hand_out);
  print_row("1 MiB read: seen done after, us", figures, &PoolFigures::read_done);
  print_row("256 MiB in 1 MiB, 64 in flight, MiB/s", figures, &PoolFigures::load_mib_s);
  print_row("the same into a fresh calloc block", figures, &PoolFigures::fresh_load_mib_s);
  print_row("... its pages touched first", figures, &PoolFigures::touched_load_mib_s);
  std::printf("\nthe library (NBIO_ASYNC on its worker engine), nbio_iterate in a loop:\n");
  print_figure("256 MiB load: slowest call, us", library.large_slowest);
  print_figure("256 MiB load: p50 call, us", library.large_p50);
  print_figure("256 MiB load: p99 call, us", library.large_p99);
  print_figure("256 MiB load: calls", library.large_calls);
  print_figure("256 MiB load: MiB/s", library.large_mib_s);
  print_figure("256 loads of 4 KiB: slowest call, us", library.small_slowest);
  print_figure("256 loads of 4 KiB: p50 call, us", library.small_p50);
  print_figure("256 loads of 4 KiB: p99 call, us", library.small_p99);
  print_figure("4 KiB load, open to free: median, us", library.small_load);

  DeleteFileA(large.c_str());
  for (const std::string &path : small) DeleteFileA(path.c_str());
  RemoveDirectoryA(dir.c_str());
  return 0;
}
