// A throwaway program, kept with its figures: on a FUSE mount at 5 ms a
// request, a 16 MiB load with its open on the engine (with `save`: a 16 MiB
// crash-safe save), freed, then a 64 KiB rewrite (with `save`: a 64 KiB
// load) opened on the engine and stepped every 250 us; prints each round
// with a call over 1 ms. Built against build/file/nbio/libnbio.a with
// tests/fuse/fault_fs.cpp and tests/private_mount.cpp (see the note in
// docs/PERFORMANCE.md); run as root, NBIO_ENGINE=ring or workers:
// free_then_open ROUNDS [save].
#include "fault_fs.hpp"
#include "private_mount.hpp"
#include <nbio/nbio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
using clk = std::chrono::steady_clock;
static double us(clk::time_point a) { return std::chrono::duration<double, std::micro>(clk::now() - a).count(); }
int main(int argc, char **argv) {
  const std::string dir = "/work/scratch/probe-mnt";
  mkdir(dir.c_str(), 0755);
  std::string why = nbio_test::enter_private_mounts();
  if (!why.empty()) { std::printf("ns: %s\n", why.c_str()); }
  nbio_test::FaultFs fs;
  why = fs.mount(dir, true);
  if (!why.empty()) { std::printf("mount: %s\n", why.c_str()); return 1; }
  const int rounds = argc > 1 ? atoi(argv[1]) : 30;
  const bool save = argc > 2 && std::strcmp(argv[2], "save") == 0;
  const std::string f = dir + "/f";
  int slow = 0;
  for (int r = 0; r < rounds; ++r) {
    nbio_test::FaultFile big; big.content.assign(16u << 20, 2); big.delay_ms = 5; fs.put("f", big);
    fs.create_delay_ms = 5;
    nbio_t *h = nbio_open(f.c_str(), save ? NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC : NBIO_MODE_READ | NBIO_ASYNC | NBIO_DEFER_OPEN);
    if (save) {
      nbio_resize(h, 16u << 20);
      nbio_begin_write(h);
    } else {
      nbio_begin_read(h);
    }
    while (!nbio_iterate(h)) std::this_thread::sleep_for(std::chrono::microseconds(250));
    auto t = clk::now(); nbio_free(h); double fr = us(t);
    nbio_test::FaultFile small; small.content.assign(65536, 1); small.delay_ms = 5; fs.put("f", small);
    t = clk::now();
    h = nbio_open(f.c_str(), (save ? NBIO_MODE_READ : NBIO_MODE_WRITE) | NBIO_ASYNC | NBIO_DEFER_OPEN);
    double op = us(t);
    if (!save) {
      nbio_resize(h, 65536);
      std::memset(nbio_get_ptr(h, nullptr), 3, 65536);
    }
    t = clk::now();
    if (save) nbio_begin_read(h);
    else nbio_begin_write(h);
    double bg = us(t);
    double worst = 0; int calls = 0, worst_at = -1;
    for (bool done = false; !done; ++calls) {
      std::this_thread::sleep_for(std::chrono::microseconds(250));
      t = clk::now(); done = nbio_iterate(h); double c = us(t);
      if (c > worst) { worst = c; worst_at = calls; }
    }
    t = clk::now(); nbio_free(h); double fr2 = us(t);
    if (op > 1000 || bg > 1000 || worst > 1000 || fr > 1000 || fr2 > 1000) {
      ++slow;
      std::printf("round %d: free16M %.0f open %.0f begin %.0f worst step %.0f (call %d of %d) free %.0f\n", r, fr, op, bg, worst, worst_at, calls, fr2);
    }
  }
  std::printf("%d slow of %d\n", slow, rounds);
  fs.unmount();
  rmdir(dir.c_str());
}
