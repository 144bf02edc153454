// 900 async handles open and loading at once under a soft descriptor limit
// of 1024: every open must succeed and every buffer hold its file, however
// many descriptors each handle's engine needs. The same handles without
// NBIO_ASYNC are the baseline.
#include "cases.hpp"

#include <nbio/nbio.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace engine_bench {

namespace {

// Tallies of one open_all() run; first_errno stays 0 while every open succeeds.
struct Outcome {
  int opened = 0, loaded = 0, peak_fds = 0, first_errno = 0;
  double ms = 0;
};

// Opens all the handles before the first nbio_iterate(), polls them in turn until each is done,
// and frees them only after that, so the handles are all alive together. The time covers opening
// and loading, not the checks and frees.
Outcome open_all(const Settings &s, size_t count, unsigned flags) {
  Outcome out;
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back(small_path(s.dir, 4 * kib, i));
  std::vector<nbio_t *> handles;
  const int64_t start = now_ns();
  for (size_t i = 0; i < count; ++i) {
    nbio_t *h = nbio_open(paths[i].c_str(), NBIO_MODE_READ | flags);
    if (!h) {
      // Only the first failure's errno is kept. A failed open adds no handle, so it lowers both
      // opened and loaded.
      if (!out.first_errno) out.first_errno = errno;
      continue;
    }
    ++out.opened;
    nbio_begin_read(h);
    handles.push_back(h);
    // Descriptors are counted after opens 0, 16, 32 and so on, then once per polling pass; the
    // peak is the highest of these samples.
    if (i % 16 == 0) out.peak_fds = std::max(out.peak_fds, open_fds());
  }
  // A finished handle is marked so that it is not iterated again and lowers `left` just once.
  std::vector<bool> done(handles.size(), false);
  for (size_t left = handles.size(); left > 0;) {
    for (size_t i = 0; i < handles.size(); ++i)
      if (!done[i] && nbio_iterate(handles[i])) {
        done[i] = true;
        --left;
      }
    out.peak_fds = std::max(out.peak_fds, open_fds());
  }
  out.ms = ms_since(start);
  for (size_t i = 0; i < handles.size(); ++i) {
    size_t len = 0;
    const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(handles[i], &len));
    if (nbio_get_error(handles[i]) == 0 && len == 4 * kib && spot_check(data, len, i)) ++out.loaded;
    nbio_free(handles[i]);
  }
  return out;
}

}  // namespace

int many_handles(const Settings &s) {
  const size_t count = layout(s.smoke).many;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  // A process may move its soft limit freely up to the hard one, so the hard limit caps it: 4096
  // gives 1024, 512 gives 512.
  limit.rlim_cur = std::min<rlim_t>(1024, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const int idle_fds = open_fds();
  // Even rounds run async first and odd rounds run it second, so neither side always meets the
  // state the other left.
  const bool async_first = s.round % 2 == 0;
  Outcome async, stream;
  if (async_first) async = open_all(s, count, NBIO_ASYNC);
  stream = open_all(s, count, 0);
  if (!async_first) async = open_all(s, count, NBIO_ASYNC);
  const std::string row = std::to_string(count) + " handles, limit 1024";
  emit(row, "async opened", async.opened);
  emit(row, "async loaded right", async.loaded);
  emit(row, "async peak fds", async.peak_fds);
  emit(row, "stream peak fds", stream.peak_fds);
  emit(row, "fds before", idle_fds);
  emit(row, "async ms", async.ms);
  emit(row, "stream ms", stream.ms);
  if (async.first_errno) std::fprintf(stderr, "many handles: an async open failed: errno %d\n", async.first_errno);
  // Exit code 3 means a handle failed to load; 1 means the limit could not be read or set.
  const bool ok = async.loaded == static_cast<int>(count) && stream.loaded == static_cast<int>(count);
  return ok ? 0 : 3;
}

}  // namespace engine_bench
