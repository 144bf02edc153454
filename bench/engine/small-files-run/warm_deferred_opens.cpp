// 10,000 warm 4 KiB files, 64 handles in flight, each opened with
// NBIO_DEFER_OPEN and read at once: the microseconds a file, five rounds.
// Built against the library alone:
//   g++ -O2 -std=c++20 -Ifile warm_deferred_opens.cpp build/file/nbio/libnbio.a -luring -lpthread
// and run as `NBIO_ENGINE=workers ./a.out DIR`, DIR holding f0 ... f9999
// of 4 KiB each, filled with 'x' (the program checks one byte).
#include <nbio/nbio.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
static double now() { return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : "/work/scratch/warm4k";
  const int n = 10000;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(std::string(dir) + "/f" + std::to_string(i));
  for (int round = 0; round < 5; ++round) {
    double t0 = now();
    std::vector<nbio_t *> slot(64, nullptr);
    int next = 0, done = 0;
    while (done < n) {
      for (auto &h : slot) {
        if (!h && next < n) { h = nbio_open(names[next++].c_str(), NBIO_MODE_READ | NBIO_ASYNC | NBIO_DEFER_OPEN); nbio_begin_read(h); }
        if (!h) continue;
        if (!nbio_iterate(h)) continue;
        size_t len; const char *p = (const char *)nbio_get_ptr(h, &len);
        if (nbio_get_error(h) || len != 4096 || p[100] != 'x') { printf("bad\n"); return 3; }
        nbio_free(h); h = nullptr; ++done;
      }
    }
    printf("nbio defer 64 %.2f us/file\n", (now() - t0) / n);
  }
}
