// A device that takes 5 ms for every request: the tests' FUSE file system,
// served from threads of this process. Each mode moves 64 KiB, 1 MiB and
// 16 MiB with NBIO_ASYNC, one call every 250 us, and the longest call but
// the open and the free says whether the caller ever waited for the device.
// A crash-safe save's temporary file is made with the same delay, and its
// rename waits it too, so mode 6 meets the slow device in its data and its
// commit.
// The variants refuse io_uring_setup, or io_uring_enter once a ring exists,
// with a seccomp filter, so the handles meet a kernel that will not serve
// rings.
#include "cases.hpp"

#include <cstdio>

#ifdef NBIO_BENCH_HAVE_FUSE
#include "../../tests/fuse/fault_fs.hpp"
#include "../row_names.hpp"
#include "refusals.hpp"

#include <nbio/nbio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#endif

namespace engine_bench {

#ifdef NBIO_BENCH_HAVE_FUSE
namespace {

using bench_rows::mode_name;
using bench_rows::size_name;

constexpr unsigned delay_ms = 5;
constexpr int64_t call_gap_ns = 250000;

struct Transfer {
  double open_ms = 0, free_ms = 0, total_ms = 0, max_call_us = 0;
  int calls = 0, error = 0;
  bool right = false;
};

bool writes(unsigned mode) { return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE || mode == NBIO_MODE_WRITE_ATOMIC; }

// `extra`: NBIO_DEFER_OPEN for the rows whose open runs on the engine.
Transfer move(nbio_test::FaultFs &fs, const std::string &path, unsigned mode, size_t size, unsigned extra) {
  Transfer t;
  nbio_test::FaultFile file;
  file.content.resize(size);
  fill(file.content.data(), size, writes(mode) ? 1 : 2);
  file.delay_ms = delay_ms;
  fs.put("f", file);
  const int64_t start = now_ns();
  nbio_t *h = nbio_open(path.c_str(), mode | NBIO_ASYNC | extra);
  t.open_ms = ms_since(start);
  if (!h) {
    t.error = errno;
    return t;
  }
  if (writes(mode)) {
    nbio_resize(h, size);
    fill(static_cast<unsigned char *>(nbio_get_ptr(h, nullptr)), size, 2);
  }
  const int64_t begun = now_ns();
  if (writes(mode))
    nbio_begin_write(h);
  else
    nbio_begin_read(h);
  t.max_call_us = static_cast<double>(now_ns() - begun) / 1e3;
  int64_t next = now_ns();
  for (bool done = false; !done;) {
    sleep_until(next += call_gap_ns);
    const int64_t t0 = now_ns();
    done = nbio_iterate(h);
    t.max_call_us = std::max(t.max_call_us, static_cast<double>(now_ns() - t0) / 1e3);
    ++t.calls;
  }
  t.total_ms = ms_since(start);
  t.error = nbio_get_error(h);
  size_t len = 0;
  const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(h, &len));
  int64_t freeing = now_ns();
  if (writes(mode)) {
    nbio_free(h);
    t.free_ms = ms_since(freeing);
    const nbio_test::FaultFile now = fs.get("f");
    t.right = now.content.size() == size && page_check(now.content.data(), size, 2);
  } else {
    t.right = len == size && page_check(data, len, 2);
    freeing = now_ns();
    nbio_free(h);
    t.free_ms = ms_since(freeing);
  }
  return t;
}

// How long nbio_cancel takes once the transfer has run for 20 ms: it waits
// for the requests the device has started, so each should take about one
// request's time.
double cancel_ms(nbio_test::FaultFs &fs, const std::string &path, unsigned mode, size_t size) {
  nbio_test::FaultFile file;
  file.content.resize(size);
  fill(file.content.data(), size, 2);
  file.delay_ms = delay_ms;
  fs.put("f", file);
  nbio_t *h = nbio_open(path.c_str(), mode | NBIO_ASYNC);
  if (!h) return -1;
  if (writes(mode)) {
    nbio_resize(h, size);
    nbio_begin_write(h);
  } else {
    nbio_begin_read(h);
  }
  const int64_t start = now_ns();
  int64_t next = start;
  bool done = false;
  while (!done && now_ns() - start < 20000000) {
    sleep_until(next += call_gap_ns);
    done = nbio_iterate(h);
  }
  const int64_t t0 = now_ns();
  nbio_cancel(h);
  const double ms = ms_since(t0);
  nbio_free(h);
  return done ? -1 : ms;
}

}  // namespace

int slow_device(const Settings &s) {
  // Mounted before the engine starts: the mount lives in a mount namespace
  // of this thread's own, which threads started earlier (the engine's, and
  // the kernel workers they make) never see.
  const std::string dir = s.dir + "/fuse-" + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0) return 1;
  nbio_test::FaultFs fs;
  const std::string why = fs.mount(dir, true);
  if (!why.empty()) {
    rmdir(dir.c_str());
    emit("skipped", "needs root and /dev/fuse", 0);
    std::fprintf(stderr, "slow device: skipped, the FUSE file system cannot be used here (%s)\n", why.c_str());
    return 0;
  }
  // A handle that has loaded a file keeps its engine's ring alive while the
  // filter refuses every later enter.
  nbio_t *held_ring = nullptr;
  if (s.variant == "enter refused") {
    held_ring = nbio_open(load_path(s.dir).c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (held_ring) {
      nbio_begin_read(held_ring);
      while (!nbio_iterate(held_ring)) {
      }
    }
  }
  if (!apply_refusal(s.variant.c_str())) {
    std::fprintf(stderr, "slow device: cannot install the seccomp filter for '%s'\n", s.variant.c_str());
    fs.unmount();
    rmdir(dir.c_str());
    return 1;
  }
  fs.create_delay_ms = delay_ms;
  bool ok = true;
  const unsigned modes[] = {NBIO_MODE_READ, NBIO_MODE_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_WRITE_WHOLE,
                            NBIO_MODE_WRITE_ATOMIC};
  for (const unsigned extra : {0u, NBIO_DEFER_OPEN}) {
    for (const unsigned mode : modes) {
      for (const size_t size : layout(s.smoke).slow_sizes) {
        const Transfer t = move(fs, dir + "/f", mode, size, extra);
        const std::string row =
            std::string("mode ") + mode_name(mode) + ", " + size_name(size) + (extra ? ", opened on the engine" : "");
        emit(row, "max call us", t.max_call_us);
        emit(row, "open ms", t.open_ms);
        emit(row, "free ms", t.free_ms);
        emit(row, "total ms", t.total_ms);
        emit(row, "calls", t.calls);
        emit(row, "error", t.error);
        emit(row, "right", t.right);
        // A transfer that reports its failure is a figure of the table; one
        // that claims success with the wrong bytes fails the run.
        if (!t.right && t.error == 0) {
          std::fprintf(stderr, "slow device: %s gave wrong bytes without an error\n", row.c_str());
          ok = false;
        } else if (t.error) {
          std::fprintf(stderr, "slow device (%s): %s failed with errno %d\n", s.variant.c_str(), row.c_str(), t.error);
        }
      }
    }
  }
  const size_t largest = layout(s.smoke).slow_sizes.back();
  for (const unsigned mode : {NBIO_MODE_READ, NBIO_MODE_WRITE, NBIO_MODE_WRITE_ATOMIC})
    emit(std::string("mode ") + mode_name(mode) + ", " + size_name(largest) + ", cancelled at 20 ms",
         "cancel ms", cancel_ms(fs, dir + "/f", mode, largest));
  fs.unmount();
  rmdir(dir.c_str());
  if (held_ring) nbio_free(held_ring);
  return ok ? 0 : 3;
}

#else
int slow_device(const Settings &) {
  emit("skipped", "built without libfuse3", 0);
  std::fputs("slow device: skipped, built without libfuse3 (pkg-config fuse3)\n", stderr);
  return 0;
}
#endif

}  // namespace engine_bench
