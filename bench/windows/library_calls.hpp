// How long each nbio_iterate call of an asynchronous load takes, on the
// worker engine the library runs on Windows.
#pragma once

#include <string>
#include <vector>

namespace pool_bench {

struct CallTimes {
  std::vector<double> call_us;  // every nbio_iterate call of the loads
  std::vector<double> load_us;  // each load, from nbio_open to nbio_free
  bool failed = false;
  std::string why;  // when failed
};

// Loads each of `paths` in turn through nbio_open(NBIO_MODE_READ |
// NBIO_ASYNC), calling nbio_iterate in a loop until it returns true, and
// checks that every byte of `expected_len` came.
CallTimes time_async_loads(const std::vector<std::string> &paths, size_t expected_len);

}  // namespace pool_bench
