// A throwaway program, kept with its figures: 10,000 4 KiB files in DIR (f0 ...
// f9999), the whole cache dropped (drop_caches=3: pages, dentries, inodes)
// before each round, 64 handles in flight with NBIO_DEFER_OPEN; prints each
// round's longest call, its kind and the caller thread's CPU time inside it.
// Built with -g -fno-omit-frame-pointer against build/file/nbio/libnbio.a
// (-Ifile -luring -lpthread); run as root: [NBIO_ENGINE=workers] cold_max DIR [ROUNDS],
// under perf record -F 20000 -g for cold_max_perf.txt.
#include <nbio/nbio.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
static long long ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
static long long cpu() { timespec t; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); return t.tv_sec * 1000000000LL + t.tv_nsec; }
int main(int argc, char **argv) {
  const char *dir = argv[1];
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  const int n = 10000;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(std::string(dir) + "/f" + std::to_string(i));
  for (int round = 0; round < rounds; ++round) {
    sync();
    int d = open("/proc/sys/vm/drop_caches", O_WRONLY); if (write(d, "3", 1) != 1) return 9; close(d);
    long long worst = 0, worst_cpu = 0, over = 0; const char *kind = ""; int at = 0;
    auto timed = [&](long long t0, long long c0, const char *k, int i) { long long dt = ns() - t0; if (dt > 200000) ++over; if (dt > worst) { worst = dt; worst_cpu = cpu() - c0; kind = k; at = i; } };
    long long start = ns();
    std::vector<nbio_t *> slot(64, nullptr);
    int next = 0, done = 0;
    while (done < n) {
      for (auto &h : slot) {
        if (!h && next < n) {
          long long c0 = cpu(), t0 = ns(); h = nbio_open(names[next++].c_str(), NBIO_MODE_READ | NBIO_ASYNC | NBIO_DEFER_OPEN); timed(t0, c0, "open", done);
          c0 = cpu(); t0 = ns(); nbio_begin_read(h); timed(t0, c0, "begin", done);
        }
        if (!h) continue;
        long long c0 = cpu(), t0 = ns(); bool fin = nbio_iterate(h); timed(t0, c0, fin ? "iterate-done" : "iterate", done);
        if (fin) { if (nbio_get_error(h)) return 3; c0 = cpu(); t0 = ns(); nbio_free(h); timed(t0, c0, "free", done); h = nullptr; ++done; }
      }
    }
    printf("%.1f ms, longest %.0f us (%s after %d files, cpu %.0f us), %lld over 0.2 ms\n", (ns() - start) / 1e6, worst / 1e3, kind, at, worst_cpu / 1e3, over);
  }
}
