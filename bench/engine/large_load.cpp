// A warm 256 MiB load into fresh memory: nbio on this process's engine,
// libuv's thread pool (16 threads, 32 requests of 1 MiB in flight) and a raw
// io_uring at nbio's settings, side by side in one process, their order
// turned each round. Each is driven in a tight loop, at one call every
// 250 us, at one call per 16.7 ms frame, and by a caller that sleeps until
// there is an answer before each call. Beside the time, the process's CPU
// time over the same span, which takes in every thread the load keeps busy.
#include "cases.hpp"
#include "loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace engine_bench {

namespace {

struct Pace {
  const char *name;
  int64_t gap_ns;  // 0: no pause between calls
  bool waits;      // each call made once the loader has an answer
};

struct Result {
  double ms = -1, cpu_ms = -1;
  int calls = 0;
  bool ok = false, capped = false;
};

Result run(Loader &loader, const std::string &path, size_t size, const Pace &pace) {
  Result r;
  wait_until_quiet();
  const int64_t start = now_ns(), cpu_start = process_cpu_ns();
  if (!loader.start(path, size)) {
    loader.stop();
    return r;
  }
  if (pace.waits) {
    for (bool done = false; !done; ++r.calls) done = loader.step_after_wait();
  } else if (pace.gap_ns == 0) {
    loader.finish();
    r.calls = 1;
  } else {
    Pacer pacer(pace.gap_ns, pace.gap_ns >= 10000000 ? most_frames : 1 << 30);
    for (bool done = false; !done;) {
      done = loader.step();
      ++r.calls;
      if (!done) pacer.wait();
    }
    r.capped = pacer.capped();
    r.calls = pacer.frames(r.calls);
  }
  r.cpu_ms = static_cast<double>(process_cpu_ns() - cpu_start) / 1e6;
  r.ms = ms_since(start);
  r.ok = page_check(loader.data(), size, 0);
  loader.stop();
  return r;
}

void warm(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(mib);
  while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int large_load(const Settings &s) {
  const size_t size = layout(s.smoke).load_size;
  const std::string path = load_path(s.dir);
  warm(path);
  // Threads are started before any clock: libuv's pool at its first
  // request, nbio's engine at its first async open (case 6 times that), and
  // the kernel workers of this thread's rings, which every ring of the
  // thread shares, by a whole untimed load on each side.
  const bool have_uv = uv_loader() != nullptr;
  for (auto make : {nbio_loader, ring_loader, uv_loader}) {
    auto l = make();
    if (!l) continue;
    if (l->start(path, size)) l->finish();
    l->stop();
  }
  const Pace paces[] = {{"tight loop", 0, false},
                        {"a call per 250 us", 250000, false},
                        {"a call per 16.7 ms frame", 16700000, false},
                        {"a wait before each call", 0, true}};
  const double gb = static_cast<double>(size) / 1e9;
  bool ok = true;
  for (const Pace &pace : paces) {
    Result nbio, ring, uv;
    for (int k = 0; k < 3; ++k) {
      const int who = (k + s.round) % 3;
      if (who == 0) nbio = run(*nbio_loader(), path, size, pace);
      if (who == 1) ring = run(*ring_loader(), path, size, pace);
      if (who == 2 && have_uv) uv = run(*uv_loader(), path, size, pace);
    }
    const std::string row = std::to_string(size / mib) + " MiB, " + pace.name;
    emit(row, "nbio ms", nbio.ms);
    emit(row, "raw ring ms", ring.ms);
    if (have_uv) emit(row, "libuv ms", uv.ms);
    const double better = have_uv ? std::min(ring.ms, uv.ms) : ring.ms;
    emit(row, "better / nbio", better / nbio.ms);
    emit(row, "nbio cpu ms per GB", nbio.cpu_ms / gb);
    emit(row, "raw ring cpu ms per GB", ring.cpu_ms / gb);
    if (have_uv) {
      emit(row, "libuv cpu ms per GB", uv.cpu_ms / gb);
      emit(row, "cpu vs libuv", nbio.cpu_ms / uv.cpu_ms);
    }
    if (pace.gap_ns > 0 || pace.waits) {
      emit(row, "nbio calls", nbio.calls);
      if (nbio.capped) emit(row, "nbio calls capped", 1);
      emit(row, "raw ring calls", ring.calls);
      if (have_uv) emit(row, "libuv calls", uv.calls);
    }
    ok = ok && nbio.ok && ring.ok && (uv.ok || !have_uv);
    if (!nbio.ok || !ring.ok || (have_uv && !uv.ok))
      std::fprintf(stderr, "large load: wrong bytes (%s): nbio %d, ring %d, libuv %d\n", pace.name, nbio.ok, ring.ok, uv.ok);
  }
  return ok ? 0 : 3;
}

}  // namespace engine_bench
