// What every case of nbio_engine_bench shares: the clocks, the files' bytes,
// dropping a file from the page cache, counting descriptors, and the line
// a case hands its parent for each figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine_bench {

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;

int64_t now_ns();
double ms_since(int64_t start_ns);
// Sleeps until the monotonic clock reads `deadline_ns` (absolute).
void sleep_until(int64_t deadline_ns);

// CPU time of every thread of this process, user and system, the exited
// ones included. On Linux the io_uring kernel workers (iou-wrk) are threads
// of the process too, so what they spend on its requests counts here.
int64_t process_cpu_ns();
// Sleeps until the process has used under 1% of a core for 10 ms (2 s at
// most), so that work one side leaves behind, such as a buffer unmapped on
// a worker after nbio_free, is not charged to the side timed next.
void wait_until_quiet();
// The 1-minute load average, or -1 where /proc/loadavg cannot be read.
double load_average();

// Paces a caller's loop at one call per `gap_ns`. Past `most_waits` waits
// it waits a 64th of that, so a transfer that would take thousands of frames
// ends in seconds; such a run counts as "more than `most_waits` frames",
// and its later calls still poll at a pace that keeps their time honest.
class Pacer {
 public:
  Pacer(int64_t gap_ns, int most_waits);
  void wait();
  bool capped() const { return waits_ >= most_; }
  // The frames taken, or most_waits + 1 for a capped run.
  int frames(int calls) const { return capped() ? most_ + 1 : calls; }

 private:
  int64_t gap_, next_;
  int most_, waits_ = 0;
};
constexpr int most_frames = 240;

// The settings a child gets from its parent.
struct Settings {
  std::string dir;  // the scratch directory with the prepared files
  bool smoke = false;
  int round = 0;    // alternates which side of a pair goes first
  std::string variant;  // a case's variant beyond the engine, e.g. a refusal
};

// The prepared files, named alike in the parent that makes them and the
// children that read them.
struct Layout {
  size_t small_4k, small_64k;  // how many files of each size
  size_t many;                 // handles open at once (from the 4 KiB files)
  size_t load_size;            // the large file that is loaded
  size_t save_size;            // the large file that is saved over
  std::vector<size_t> slow_sizes;  // transfers from the slow device
};
Layout layout(bool smoke);
std::string small_path(const std::string &dir, size_t size, size_t index);
std::string load_path(const std::string &dir);
std::string save_path(const std::string &dir);

// File `seed`'s content: 8-byte words that each say which file and which
// word they are, so a check of a few words catches a misplaced piece.
uint64_t word_of(uint64_t seed, size_t word);
void fill(unsigned char *data, size_t len, uint64_t seed);
// Checks the first, middle and last word (cheap, for small files).
bool spot_check(const unsigned char *data, size_t len, uint64_t seed);
// Checks one word in every 4 KiB page (for large files).
bool page_check(const unsigned char *data, size_t len, uint64_t seed);

bool write_file(const std::string &path, size_t len, uint64_t seed);
// Syncs the file and drops its pages from the page cache.
bool drop_cached(const std::string &path);
// Descriptors open in this process now.
int open_fds();

// Hands one figure to the parent: the row it belongs to, its name, its value.
void emit(const std::string &row, const std::string &metric, double value);

// The value at fraction `q` of the sorted samples (0 for none).
double quantile(std::vector<double> samples, double q);

}  // namespace engine_bench
