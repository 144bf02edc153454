// A throwaway program, kept with its figures: 2,000 64 KiB files in DIR (f0 ...
// f1999), the whole cache dropped (drop_caches=3) before each of three
// rounds, 64 handles in flight with nbio_open(NBIO_MODE_READ | NBIO_ASYNC)
// [| NBIO_DEFER_OPEN with "defer"]; prints each round's time and the calls
// it made. Built against build/file/nbio/libnbio.a (-Ifile -luring
// -lpthread); run as root: cold64 DIR [defer]. cold64_deferred_ring.txt
// holds 8 runs each of the library before ("old") and after ("new"),
// alternating, on the ring.
#include <nbio/nbio.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <nbio/nbio.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>
static double ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char **argv) {
  const char *dir = argv[1];
  const unsigned extra = argc > 2 && !strcmp(argv[2], "defer") ? NBIO_DEFER_OPEN : 0;
  const int n = 2000;
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(std::string(dir) + "/f" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    sync();
    int d = open("/proc/sys/vm/drop_caches", O_WRONLY); if (write(d, "3", 1) != 1) return 9; close(d);
    double start = ms();
    std::vector<nbio_t *> slot(64, nullptr);
    int next = 0, done = 0;
    long long calls = 0;
    while (done < n) {
      for (auto &h : slot) {
        if (!h && next < n) { h = nbio_open(names[next++].c_str(), NBIO_MODE_READ | NBIO_ASYNC | extra); nbio_begin_read(h); }
        if (!h) continue;
        ++calls;
        if (nbio_iterate(h)) { if (nbio_get_error(h)) return 3; nbio_free(h); h = nullptr; ++done; }
      }
    }
    printf("%s %.1f ms, %lld calls\n", extra ? "defer" : "plain", ms() - start, calls);
  }
}
