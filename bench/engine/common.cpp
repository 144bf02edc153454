/*
 * Supplies the clocks, pacing, file content and reporting the engine cases share. File bytes
 * derive from a seed alone: word_of gives each word, fill lays them down, and the two checks
 * recompute them, so writer and reader must agree on the seed but need no reference copy. Sleeps
 * run to absolute deadlines on the monotonic clock. Only Pacer keeps state between calls: its next
 * deadline and its wait count.
 */
#include "common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace engine_bench {

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

double ms_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e6; }

void sleep_until(int64_t deadline_ns) {
  const timespec t{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  // An interrupted sleep resumes towards the same absolute deadline, so signals cannot stretch it;
  // a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

int64_t process_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void wait_until_quiet() {
  constexpr int64_t step_ns = 10000000;
  for (int i = 0; i < 200; ++i) {
    const int64_t cpu = process_cpu_ns();
    sleep_until(now_ns() + step_ns);
    if (process_cpu_ns() - cpu < step_ns / 100) return;
  }
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one_minute = -1;
  in >> one_minute;
  // A failed extraction can store 0, so the stream's state decides, not the value.
  return in ? one_minute : -1;
}

Pacer::Pacer(int64_t gap_ns, int most_waits) : gap_(gap_ns), next_(now_ns()), most_(most_waits) {}

void Pacer::wait() {
  if (waits_ < most_) {
    ++waits_;
    // Steps from the previous deadline, not from now, so a late caller gets shorter waits until it
    // is back on schedule.
    sleep_until(next_ += gap_);
  } else {
    // Here missed deadlines are dropped: the wait counts from now if next_ has passed. A 16.7 ms
    // gap shrinks to about 0.26 ms.
    sleep_until(next_ = std::max(next_, now_ns()) + gap_ / 64);
  }
}

Layout layout(bool smoke) {
  if (smoke) return Layout{900, 50, 900, 8 * mib, 8 * mib, {64 * kib, 2 * mib}};
  return Layout{10000, 2000, 900, 256 * mib, 256 * mib, {64 * kib, 1 * mib, 16 * mib}};
}

std::string small_path(const std::string &dir, size_t size, size_t index) {
  char name[64];
  std::snprintf(name, sizeof name, "/small-%zuk/%05zu", size / kib, index);
  return dir + name;
}

std::string load_path(const std::string &dir) { return dir + "/load.bin"; }
std::string save_path(const std::string &dir) { return dir + "/save.bin"; }

uint64_t word_of(uint64_t seed, size_t word) {
  // Both multipliers are odd, so within one seed no two words are equal.
  return (seed * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(word) * 0xBF58476D1CE4E5B9ull);
}

void fill(unsigned char *data, size_t len, uint64_t seed) {
  const size_t words = len / 8;
  for (size_t i = 0; i < words; ++i) {
    const uint64_t w = word_of(seed, i);
    std::memcpy(data + i * 8, &w, 8);
  }
  // The 0 to 7 bytes left over take the seed's low byte; neither check reads them.
  std::memset(data + words * 8, static_cast<int>(seed & 0xff), len - words * 8);
}

namespace {

bool word_ok(const unsigned char *data, uint64_t seed, size_t word) {
  uint64_t w;
  std::memcpy(&w, data + word * 8, 8);
  return w == word_of(seed, word);
}

}  // namespace

bool spot_check(const unsigned char *data, size_t len, uint64_t seed) {
  const size_t words = len / 8;
  if (words == 0) return true;
  return data && word_ok(data, seed, 0) && word_ok(data, seed, words / 2) && word_ok(data, seed, words - 1);
}

bool page_check(const unsigned char *data, size_t len, uint64_t seed) {
  const size_t words = len / 8;
  if (words == 0) return true;
  if (!data) return false;
  for (size_t w = 0; w < words; w += 512)
    if (!word_ok(data, seed, w)) return false;
  // The stride can miss the end: 8208 bytes hold 1026 words, and the loop tests 0, 512 and 1024
  // but not 1025.
  return word_ok(data, seed, words - 1);
}

bool write_file(const std::string &path, size_t len, uint64_t seed) {
  std::vector<unsigned char> data(len);
  fill(data.data(), len, seed);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, data.data() + done, len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == len;
}

bool drop_cached(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // DONTNEED leaves dirty pages cached, so they are written back first.
  const bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return ok;
}

int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

void emit(const std::string &row, const std::string &metric, double value) {
  std::printf("%s\t%s\t%.6g\n", row.c_str(), metric.c_str(), value);
  std::fflush(stdout);
}

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Four samples at q 0.5 give index 2, the upper middle; q 1.0 gives 4, clamped to the last
  // index, 3.
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return samples[at];
}

}  // namespace engine_bench
