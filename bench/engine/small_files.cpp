// Many small files: 64 async handles in flight, round-robin, against the
// open/fstat/read/close loop a caller would otherwise write and against the
// two peers with 64 files in flight too (libuv's pool and a raw io_uring that
// batches its opens, statx, reads and closes), from a cold page cache (each
// file synced and dropped before each side) and from a warm one. The ratio
// is the loop's time over nbio's, and "best peer / nbio" the faster peer's,
// all in the same process; the longest single nbio call (open included)
// shows whether a caller's loop turn ever waits for the device.
#include "cases.hpp"
#include "small_file_peers.hpp"

#include <nbio/nbio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace engine_bench {

namespace {

constexpr size_t in_flight = 64;

struct Run {
  double ms = 0;
  double max_call_us = 0, max_open_us = 0;
  bool ok = true;
};

// Reads the files one after another with blocking calls, into a fresh buffer for each.
Run plain_loop(const std::vector<std::string> &paths, size_t size) {
  Run run;
  const int64_t start = now_ns();
  for (size_t i = 0; i < paths.size(); ++i) {
    const int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      run.ok = false;
      continue;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    // malloc(0) may return null, so an empty file still asks for one byte.
    auto *data = static_cast<unsigned char *>(std::malloc(len ? len : 1));
    size_t got = 0;
    while (got < len) {
      const ssize_t n = read(fd, data + got, len - got);
      // An error or an early end of file stops the loop; `got` then falls short of `size` and the
      // run is marked wrong.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    run.ok = run.ok && got == size && spot_check(data, got, i);
    std::free(data);
  }
  run.ms = ms_since(start);
  return run;
}

// `extra`: NBIO_DEFER_OPEN for the rows whose opens run on the engine.
Run with_nbio(const std::vector<std::string> &paths, size_t size, unsigned extra) {
  Run run;
  std::vector<nbio_t *> slot(in_flight, nullptr);
  std::vector<size_t> index(in_flight, 0);
  size_t next = 0, finished = 0;
  auto timed = [&run](int64_t t0) {
    const double us = static_cast<double>(now_ns() - t0) / 1e3;
    run.max_call_us = std::max(run.max_call_us, us);
    return us;
  };
  const int64_t start = now_ns();
  while (finished < paths.size()) {
    for (size_t k = 0; k < in_flight; ++k) {
      if (!slot[k] && next < paths.size()) {
        int64_t t0 = now_ns();
        slot[k] = nbio_open(paths[next].c_str(), NBIO_MODE_READ | NBIO_ASYNC | extra);
        run.max_open_us = std::max(run.max_open_us, timed(t0));
        index[k] = next++;
        if (!slot[k]) {
          run.ok = false;
          ++finished;
          continue;
        }
        t0 = now_ns();
        nbio_begin_read(slot[k]);
        timed(t0);
      }
      if (!slot[k]) continue;
      int64_t t0 = now_ns();
      const bool done = nbio_iterate(slot[k]);
      timed(t0);
      if (!done) continue;
      size_t len = 0;
      const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(slot[k], &len));
      run.ok = run.ok && nbio_get_error(slot[k]) == 0 && len == size && spot_check(data, len, index[k]);
      t0 = now_ns();
      nbio_free(slot[k]);
      timed(t0);
      slot[k] = nullptr;
      ++finished;
    }
  }
  run.ms = ms_since(start);
  return run;
}

bool drop_all(const std::vector<std::string> &paths) {
  bool ok = true;
  // drop_cached() stands left of the &&, so one failure does not keep the remaining files from
  // being dropped.
  for (const auto &p : paths) ok = drop_cached(p) && ok;
  return ok;
}

struct Peers {
  bool uv, ring;
};

enum class Side { loop, nbio, uv, ring };

bool measure(const Settings &s, const Peers &peers, size_t size, size_t count, bool cold, unsigned extra) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back(small_path(s.dir, size, i));
  Run loop, lib;
  PeerRun uv, ring;
  // Reversed every other round, so each side goes before every other in
  // half the rounds.
  std::vector<Side> order = {Side::loop, Side::nbio, Side::uv, Side::ring};
  if (s.round % 2 == 1) std::reverse(order.begin(), order.end());
  for (const Side side : order) {
    if ((side == Side::uv && !peers.uv) || (side == Side::ring && !peers.ring)) continue;
    if (cold && !drop_all(paths)) return false;
    switch (side) {
      case Side::loop: loop = plain_loop(paths, size); break;
      case Side::nbio: lib = with_nbio(paths, size, extra); break;
      case Side::uv: uv = uv_small_files(paths, size); break;
      case Side::ring: ring = ring_small_files(paths, size); break;
    }
  }
  const std::string row = std::to_string(count) + " x " + std::to_string(size / kib) + " KiB " +
                          (cold ? "cold" : "warm") + (extra ? ", open on the engine" : "");
  emit(row, "loop ms", loop.ms);
  emit(row, "nbio ms", lib.ms);
  if (peers.uv) emit(row, "uv ms", uv.ms);
  if (peers.ring) emit(row, "raw ring ms", ring.ms);
  emit(row, "ratio", loop.ms / lib.ms);
  if (peers.uv || peers.ring) {
    const double best = peers.uv && peers.ring ? std::min(uv.ms, ring.ms) : peers.uv ? uv.ms : ring.ms;
    emit(row, "best peer / nbio", best / lib.ms);
  }
  emit(row, "max call us", lib.max_call_us);
  emit(row, "max open us", lib.max_open_us);
  if (!loop.ok || !lib.ok || !uv.ok || !ring.ok)
    std::fprintf(stderr, "small files: wrong bytes (%s): loop %d, nbio %d, uv %d, raw ring %d\n", row.c_str(), loop.ok,
                 lib.ok, uv.ok, ring.ok);
  return loop.ok && lib.ok && uv.ok && ring.ok;
}

}  // namespace

int small_files(const Settings &s) {
  const Layout l = layout(s.smoke);
  const std::string no_uv = uv_small_files_unavailable(), no_ring = ring_small_files_unavailable();
  if (!no_uv.empty()) std::fprintf(stderr, "note: small files without the libuv peer: %s\n", no_uv.c_str());
  if (!no_ring.empty()) std::fprintf(stderr, "note: small files without the raw ring peer: %s\n", no_ring.c_str());
  const Peers peers{no_uv.empty(), no_ring.empty()};
  bool ok = true;
  for (const unsigned extra : {0u, NBIO_DEFER_OPEN}) {
    ok = measure(s, peers, 4 * kib, l.small_4k, true, extra) && ok;
    ok = measure(s, peers, 64 * kib, l.small_64k, true, extra) && ok;
    ok = measure(s, peers, 4 * kib, l.small_4k, false, extra) && ok;
    ok = measure(s, peers, 64 * kib, l.small_64k, false, extra) && ok;
  }
  return ok ? 0 : 3;
}

}  // namespace engine_bench
