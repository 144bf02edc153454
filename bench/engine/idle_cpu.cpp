// What a process whose async handles sit idle costs: the CPU time of all
// its threads over a quiet second that starts a second after its last call,
// with handles in each state a caller leaves them in. A thread of the
// engine that polls instead of sleeping shows here and nowhere else.
#include "cases.hpp"

#include <nbio/nbio.h>

#include <vector>

namespace engine_bench {

namespace {

nbio_t *open_async(const std::string &path, unsigned mode) { return nbio_open(path.c_str(), mode | NBIO_ASYNC); }

bool run_to_end(nbio_t *h) {
  while (!nbio_iterate(h)) nbio_wait(h, 100);
  return nbio_get_error(h) == 0;
}

bool load(nbio_t *h) {
  nbio_begin_read(h);
  return run_to_end(h);
}

bool save(nbio_t *h, size_t len) {
  nbio_resize(h, len);
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, nullptr));
  if (!data) return false;
  fill(data, len, 7);
  nbio_begin_write(h);
  return run_to_end(h);
}

}  // namespace

int idle_cpu(const Settings &s) {
  const std::string large = load_path(s.dir);
  const std::string small = small_path(s.dir, 4 * kib, 0), medium = small_path(s.dir, 64 * kib, 0);
  std::vector<nbio_t *> loaded = {open_async(small, NBIO_MODE_READ), open_async(medium, NBIO_MODE_READ),
                                  open_async(large, NBIO_MODE_READ)};
  std::vector<nbio_t *> opened = {open_async(small_path(s.dir, 4 * kib, 1), NBIO_MODE_READ),
                                  open_async(large, NBIO_MODE_READ)};
  nbio_t *saved = open_async(s.dir + "/idle-save.bin", NBIO_MODE_WRITE);
  // Begun and never stepped again: whatever the engine finishes for it
  // waits for a call that does not come.
  nbio_t *unpolled = open_async(small_path(s.dir, 64 * kib, 1), NBIO_MODE_READ);
  bool ok = unpolled && saved;
  for (nbio_t *h : loaded) ok = h && load(h) && ok;
  for (nbio_t *h : opened) ok = h && ok;
  ok = ok && save(saved, mib);
  if (unpolled) nbio_begin_read(unpolled);

  // The smoke pass only checks that the path runs.
  const int64_t second_ns = s.smoke ? 200000000 : 1000000000;
  const int64_t quiet_start = now_ns() + second_ns;
  sleep_until(quiet_start);
  const int64_t cpu_start = process_cpu_ns();
  sleep_until(quiet_start + second_ns);
  const double cpu_ms = static_cast<double>(process_cpu_ns() - cpu_start) / 1e6;
  const double seconds = static_cast<double>(now_ns() - quiet_start) / 1e9;
  emit("idle process, 7 async handles", "idle cpu ms per s", cpu_ms / seconds);

  if (unpolled) ok = run_to_end(unpolled) && ok;
  const size_t large_size = layout(s.smoke).load_size;
  ok = ok && page_check(static_cast<const unsigned char *>(nbio_get_ptr(loaded[2], nullptr)), large_size, 0);
  for (nbio_t *h : loaded) nbio_free(h);
  for (nbio_t *h : opened) nbio_free(h);
  nbio_free(saved);
  nbio_free(unpolled);
  return ok ? 0 : 3;
}

}  // namespace engine_bench
