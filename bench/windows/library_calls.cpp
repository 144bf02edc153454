/*
 * Measures the library from its caller's side: files load one after another, the call times of all
 * of them going into one flat list and one total per file into another, until the first failure
 * ends the run with the timings gathered so far.
 */
#include "library_calls.hpp"

#include "stats.hpp"

#include <nbio/nbio.h>

namespace pool_bench {

CallTimes time_async_loads(const std::vector<std::string> &paths, size_t expected_len) {
  CallTimes times;
  for (const std::string &path : paths) {
    const clock_type::time_point opened = clock_type::now();
    nbio_t *handle = nbio_open(path.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!handle) {
      times.failed = true;
      times.why = "nbio_open of " + path + " failed";
      return times;
    }
    nbio_begin_read(handle);
    for (bool done = false; !done;) {
      const clock_type::time_point before = clock_type::now();
      done = nbio_iterate(handle);
      times.call_us.push_back(us_between(before, clock_type::now()));
    }
    // Error and length have to be read before nbio_free ends the handle's life; they are judged
    // only once the load time is taken.
    const int error = nbio_get_error(handle);
    size_t len = 0;
    nbio_get_ptr(handle, &len);
    nbio_free(handle);
    times.load_us.push_back(us_between(opened, clock_type::now()));
    if (error != 0 || len != expected_len) {
      times.failed = true;
      times.why = "loading " + path + " gave error " + std::to_string(error) + " and " + std::to_string(len) +
                  " of " + std::to_string(expected_len) + " bytes";
      return times;
    }
  }
  return times;
}

}  // namespace pool_bench
