// What a single-threaded caller pays for the engine's locking and start:
// the p50 of nbio_iterate on an idle async handle and during a running
// load, and the first async open of the process (the engine starting)
// against later ones.
#include "cases.hpp"

#include <nbio/nbio.h>

#include <vector>

namespace engine_bench {

namespace {

double open_us(const std::string &path) {
  const int64_t t0 = now_ns();
  nbio_t *h = nbio_open(path.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  const double us = static_cast<double>(now_ns() - t0) / 1e3;
  nbio_free(h);
  return h ? us : -1;
}

}  // namespace

int call_costs(const Settings &s) {
  const std::string path = load_path(s.dir);
  const std::string row = "single-threaded caller";
  emit(row, "first async open us", open_us(path));
  std::vector<double> later;
  for (int i = 0; i < 50; ++i) later.push_back(open_us(path));
  emit(row, "later open p50 us", quantile(later, 0.5));

  nbio_t *h = nbio_open(path.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  if (!h) return 1;
  nbio_begin_read(h);
  std::vector<double> running;
  running.reserve(1 << 20);
  for (bool done = false; !done;) {
    const int64_t t0 = now_ns();
    done = nbio_iterate(h);
    running.push_back(static_cast<double>(now_ns() - t0));
  }
  const bool ok = nbio_get_error(h) == 0 && page_check(static_cast<const unsigned char *>(nbio_get_ptr(h, nullptr)),
                                                       layout(s.smoke).load_size, 0);
  // An idle call is close to the clock's own cost, so it is timed in
  // batches: the p50 over batches of each batch's mean.
  std::vector<double> idle;
  constexpr int batch = 1000;
  for (int i = 0; i < 200; ++i) {
    const int64_t t0 = now_ns();
    for (int k = 0; k < batch; ++k) nbio_iterate(h);
    idle.push_back(static_cast<double>(now_ns() - t0) / batch);
  }
  nbio_free(h);
  emit(row, "idle iterate p50 ns", quantile(idle, 0.5));
  emit(row, "running iterate p50 ns", quantile(running, 0.5));
  emit(row, "running iterate p99 ns", quantile(running, 0.99));
  emit(row, "running iterate max ns", quantile(running, 1.0));
  emit(row, "running calls", static_cast<double>(running.size()));
  // The clock's own cost, which every figure above includes once.
  std::vector<double> empty;
  for (int i = 0; i < 100000; ++i) {
    const int64_t t0 = now_ns();
    empty.push_back(static_cast<double>(now_ns() - t0));
  }
  emit(row, "clock p50 ns", quantile(empty, 0.5));
  return ok ? 0 : 3;
}

}  // namespace engine_bench
