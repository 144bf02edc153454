// The loaders a caller would otherwise pick for many small files, measured
// beside nbio in case 2: each reads every file whole into fresh memory with
// 64 files in flight and spot-checks its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace engine_bench {

struct PeerRun {
  double ms = 0;
  bool ok = true;  // every file opened and held the bytes it should
};

// Empty where libuv's pool can be measured, else why it cannot.
std::string uv_small_files_unavailable();
// libuv's pool on the default loop: uv_fs_open, uv_fs_fstat, uv_fs_read and
// uv_fs_close chained through their callbacks.
PeerRun uv_small_files(const std::vector<std::string> &paths, size_t size);

// Empty where the raw ring can be measured, else why it cannot.
std::string ring_small_files_unavailable();
// One io_uring: per file an openat, on its answer a statx of the descriptor,
// then a read sized from it, then a close; every request queued in a pass
// over the answers goes in with one io_uring_submit.
PeerRun ring_small_files(const std::vector<std::string> &paths, size_t size);

}  // namespace engine_bench
