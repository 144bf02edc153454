// 10,000 4 KiB files, their pages dropped from the page cache before each
// round (as the engine benchmark's case 2 drops them), 64 handles in flight
// with NBIO_DEFER_OPEN: the longest call of each kind, and how many calls
// took over 0.2 ms, three rounds in one process. Built against the library
// alone:
//   g++ -O2 -std=c++20 -Ifile call_kinds.cpp build/file/nbio/libnbio.a -luring -lpthread
// and run as `[NBIO_ENGINE=workers] ./a.out DIR [warm]`, DIR holding f0 ...
// f9999 of 4 KiB each.
#include <nbio/nbio.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>
static long long ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : "/work/scratch/warm4k";
  const bool cold = !(argc > 2 && !strcmp(argv[2], "warm"));
  const int n = 10000;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(std::string(dir) + "/f" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    if (cold) for (auto &name : names) { int fd = open(name.c_str(), O_RDONLY); posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); close(fd); }
    long long mo = 0, mb = 0, mi = 0, mf = 0, over = 0, calls = 0;
    auto t = [&](long long &m, long long t0) { long long d = ns() - t0; m = std::max(m, d); ++calls; if (d > 200000) ++over; };
    long long start = ns();
    std::vector<nbio_t *> slot(64, nullptr);
    int next = 0, done = 0;
    while (done < n) {
      for (auto &h : slot) {
        if (!h && next < n) {
          long long t0 = ns(); h = nbio_open(names[next++].c_str(), NBIO_MODE_READ | NBIO_ASYNC | NBIO_DEFER_OPEN); t(mo, t0);
          t0 = ns(); nbio_begin_read(h); t(mb, t0);
        }
        if (!h) continue;
        long long t0 = ns(); bool d = nbio_iterate(h); t(mi, t0);
        if (!d) continue;
        if (nbio_get_error(h)) return 3;
        t0 = ns(); nbio_free(h); t(mf, t0); h = nullptr; ++done;
      }
    }
    printf("%.1f ms; longest open %.0f begin %.0f iterate %.0f free %.0f us; %lld of %lld calls over 0.2 ms\n", (ns() - start) / 1e6, mo / 1e3, mb / 1e3, mi / 1e3, mf / 1e3, over, calls);
  }
}
