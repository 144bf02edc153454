// A throwaway program, kept with its figures: a 256 MiB warm load through a
// raw io_uring (64 reads of 1 MiB in flight, IOSQE_ASYNC, kernel workers
// capped at CAP) against CAP threads making pread of 1 MiB pieces, a fresh
// buffer each round; prints the median of ROUNDS. Built with
// g++ -O2 -std=c++20 big_load_probe.cpp -luring -lpthread; run as
// big_load_probe ring|threads FILE ROUNDS CAP (see docs/PERFORMANCE.md).
#include <liburing.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <thread>
constexpr size_t piece = 1 << 20;
static double now() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char **argv) {
  const char *kind = argv[1];
  const char *path = argv[2];
  int rounds = atoi(argv[3]);
  unsigned cap = argc > 4 ? atoi(argv[4]) : 15;
  int fd = open(path, O_RDONLY);
  off_t len = lseek(fd, 0, SEEK_END);
  size_t pieces = len / piece;
  std::vector<double> t;
  io_uring ring;
  if (!strcmp(kind, "ring")) {
    io_uring_queue_init(256, &ring, 0);
    unsigned limits[2] = {cap, 0};
    io_uring_register_iowq_max_workers(&ring, limits);
  }
  for (int r = 0; r < rounds; ++r) {
    char *buf = static_cast<char *>(malloc(len));
    double s = now();
    if (!strcmp(kind, "ring")) {
      size_t next = 0, done = 0, inflight = 0;
      while (done < pieces) {
        while (inflight < 64 && next < pieces) {
          io_uring_sqe *sqe = io_uring_get_sqe(&ring);
          io_uring_prep_read(sqe, fd, buf + next * piece, piece, next * piece);
          sqe->flags |= IOSQE_ASYNC;
          ++next; ++inflight;
        }
        io_uring_submit(&ring);
        io_uring_cqe *cqe;
        unsigned head, n = 0;
        io_uring_for_each_cqe(&ring, head, cqe) { ++n; }
        io_uring_cq_advance(&ring, n);
        done += n; inflight -= n;
      }
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> th;
      for (unsigned i = 0; i < cap; ++i) th.emplace_back([&] { for (size_t p; (p = next++) < pieces;) pread(fd, buf + p * piece, piece, p * piece); });
      for (auto &x : th) x.join();
    }
    t.push_back(now() - s);
    free(buf);
  }
  std::sort(t.begin(), t.end());
  printf("%s cap %u: median %.1f ms [%.1f-%.1f]\n", kind, cap, t[t.size() / 2], t.front(), t.back());
}
