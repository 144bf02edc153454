// A 256 MiB mode-1 rewrite with NBIO_ASYNC | NBIO_DEFER_OPEN over an
// existing file, one nbio_iterate every 16.7 ms: the frames, the caller's
// time inside calls (open, begin, steps and free) and the median and
// longest step, three saves in one process. Built against the library
// alone:
//   g++ -O2 -std=c++20 -Ifile save_calls.cpp build/file/nbio/libnbio.a -luring -lpthread
// and run as `[NBIO_ENGINE=workers] ./a.out FILE`, FILE an existing file
// on a real disk (256 MiB of it are written three times).
#include <nbio/nbio.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <algorithm>
static long long ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "/work/scratch/save256.bin";
  const size_t len = 256u << 20;
  for (int round = 0; round < 3; ++round) {
    long long t0 = ns();
    nbio_t *h = nbio_open(path, NBIO_MODE_WRITE | NBIO_ASYNC | NBIO_DEFER_OPEN);
    long long open_ns = ns() - t0;
    nbio_resize(h, len);
    memset(nbio_get_ptr(h, nullptr), round + 1, len);
    t0 = ns(); nbio_begin_write(h); long long in_calls = ns() - t0 + open_ns;
    std::vector<long long> calls;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(16700));
      t0 = ns(); bool done = nbio_iterate(h); long long d = ns() - t0; calls.push_back(d); in_calls += d;
      if (done) break;
    }
    const int error = nbio_get_error(h);
    t0 = ns(); nbio_free(h); in_calls += ns() - t0;
    std::sort(calls.begin(), calls.end());
    printf("frames %zu, in calls %.2f ms, median call %.1f us, longest %.1f us, error %d\n", calls.size(), in_calls / 1e6, calls[calls.size() / 2] / 1e3, calls.back() / 1e3, error);
  }
}
