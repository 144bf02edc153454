// Loads a file from a slow device, a FUSE file system in this process that
// waits 1 ms before answering each request, on the stream back end and on
// an async handle, in turn, with a single- and a multi-threaded server.
// Prints each load's time and the caller's step p50 / p99 / max, and the
// ratio of the stream's load time to the async one's in the same round;
// medians over the rounds, ranges in brackets.
//
//   nbio_slow_device_bench [--size MIB] [--rounds N]
//
// Needs root (a private mount namespace) and /dev/fuse; says why and exits 0
// where it cannot run.
#include "../tests/fuse/fault_fs.hpp"

#include <nbio/nbio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  double ms = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  bool ok = false;
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Load load(const std::string &path, unsigned flags, const std::vector<unsigned char> &want) {
  Load result;
  const auto start = Clock::now();
  nbio_t *h = nbio_open(path.c_str(), NBIO_MODE_READ | flags);
  if (!h) {
    std::perror(path.c_str());
    return result;
  }
  nbio_begin_read(h);
  std::vector<double> steps;
  for (bool done = false; !done;) {
    const auto t = Clock::now();
    done = nbio_iterate(h);
    steps.push_back(us(Clock::now() - t));
  }
  result.ms = us(Clock::now() - start) / 1000;
  size_t len = 0;
  const void *data = nbio_get_ptr(h, &len);
  result.ok = nbio_get_error(h) == 0 && len == want.size() && std::memcmp(data, want.data(), len) == 0;
  nbio_free(h);
  std::sort(steps.begin(), steps.end());
  result.p50_us = steps[steps.size() / 2];
  result.p99_us = steps[steps.size() * 99 / 100];
  result.max_us = steps.back();
  return result;
}

std::string median_range(std::vector<double> v, const char *format) {
  std::sort(v.begin(), v.end());
  char m[32], lo[32], hi[32];
  std::snprintf(m, sizeof m, format, v[v.size() / 2]);
  std::snprintf(lo, sizeof lo, format, v.front());
  std::snprintf(hi, sizeof hi, format, v.back());
  return std::string(m) + " [" + lo + "-" + hi + "]";
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = 64;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  char dir[] = "/tmp/nbio-slow-XXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  nbio_test::FaultFile file;
  file.content.resize(mib << 20);
  for (size_t i = 0; i < file.content.size(); ++i) file.content[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  file.delay_ms = 1;
  std::printf("%zu MiB, 1 ms a request, %d rounds; medians [min-max]\n", mib, rounds);
  std::printf("| server | stream load ms | async load ms | stream / async | stream step p50 / p99 us | async step p50 / p99 / max us |\n|---|---|---|---|---|---|\n");
  int status = 0;
  for (bool threaded : {false, true}) {
    nbio_test::FaultFs fs;
    const std::string why = fs.mount(dir, threaded);
    if (!why.empty()) {
      std::printf("skipped: the FUSE file system cannot be used here (%s)\n", why.c_str());
      rmdir(dir);
      return 0;
    }
    fs.put("f", file);
    const std::string path = std::string(dir) + "/f";
    std::vector<double> stream_ms, async_ms, ratio, s50, s99, a50, a99, amax;
    for (int r = 0; r < rounds; ++r) {
      // Alternating which goes first keeps either from always meeting the
      // other's leftover kernel workers.
      Load s, a;
      if (r % 2 == 0) {
        s = load(path, 0, file.content);
        a = load(path, NBIO_ASYNC, file.content);
      } else {
        a = load(path, NBIO_ASYNC, file.content);
        s = load(path, 0, file.content);
      }
      if (!s.ok || !a.ok) {
        std::printf("a load gave the wrong bytes or an error\n");
        status = 1;
      }
      stream_ms.push_back(s.ms);
      async_ms.push_back(a.ms);
      ratio.push_back(s.ms / a.ms);
      s50.push_back(s.p50_us);
      s99.push_back(s.p99_us);
      a50.push_back(a.p50_us);
      a99.push_back(a.p99_us);
      amax.push_back(a.max_us);
    }
    std::printf("| %s | %s | %s | %s | %s / %s | %s / %s / %s |\n", threaded ? "multi-threaded" : "single-threaded",
                median_range(stream_ms, "%.0f").c_str(), median_range(async_ms, "%.0f").c_str(),
                median_range(ratio, "%.1f").c_str(), median_range(s50, "%.0f").c_str(), median_range(s99, "%.0f").c_str(),
                median_range(a50, "%.1f").c_str(), median_range(a99, "%.1f").c_str(), median_range(amax, "%.0f").c_str());
    std::fflush(stdout);
    fs.unmount();
  }
  rmdir(dir);
  return status;
}
