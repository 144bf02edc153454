// A 256 MiB save over an existing file, one nbio_iterate call per 16.7 ms
// frame, as a game or an editor would save: how many frames it takes and
// how long the caller spent inside the library's calls in all, the open
// (which truncates) and the free (which closes, and on ext4 starts the
// writeback of a file truncated and written again) shown apart. Mode 1 and
// mode 6 with NBIO_ASYNC; the baseline is a plain thread doing the same
// (write, and for mode 6 fsync, rename and the directory's fsync), which
// the caller polls once a frame.
#include "cases.hpp"

#include <nbio/nbio.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace engine_bench {

namespace {

constexpr int64_t frame_ns = 16700000;
constexpr size_t chunk = mib;

// One side's figures for one save. The thread side leaves open_ms, iterate_ms and free_ms at zero
// and fills calls_ms directly; the nbio side sums the three into it.
struct Save {
  int frames = 0;
  bool capped = false;
  double open_ms = 0, iterate_ms = 0, free_ms = 0, calls_ms = 0, total_ms = 0;
  int error = 0;
};

// `extra`: NBIO_DEFER_OPEN for the rows whose opens (the truncation of
// mode 1's old file among them) run on the engine.
Save with_nbio(const std::string &path, unsigned mode, unsigned extra, size_t size, uint64_t seed) {
  Save out;
  int64_t t0 = now_ns();
  nbio_t *h = nbio_open(path.c_str(), mode | NBIO_ASYNC | extra);
  out.open_ms = ms_since(t0);
  if (!h) {
    out.error = errno;
    return out;
  }
  nbio_resize(h, size);
  fill(static_cast<unsigned char *>(nbio_get_ptr(h, nullptr)), size, seed);
  const int64_t start = now_ns();
  t0 = now_ns();
  nbio_begin_write(h);
  int64_t inside = now_ns() - t0;
  Pacer frames(frame_ns, most_frames);
  for (bool done = false; !done;) {
    t0 = now_ns();
    done = nbio_iterate(h);
    inside += now_ns() - t0;
    ++out.frames;
    if (!done) frames.wait();
  }
  out.capped = frames.capped();
  out.frames = frames.frames(out.frames);
  out.total_ms = ms_since(start);
  out.error = nbio_get_error(h);
  out.iterate_ms = static_cast<double>(inside) / 1e6;
  t0 = now_ns();
  nbio_free(h);
  out.free_ms = ms_since(t0);
  out.calls_ms = out.open_ms + out.iterate_ms + out.free_ms;
  return out;
}

// Shared by the caller and its thread. The inputs are set before the thread starts and not changed
// afterwards; `error` needs no atomic of its own because it is written before `done` is set. The
// job and the data it points to must outlive the thread, which the join in with_thread() ensures.
struct Job {
  std::string path;
  bool atomic;
  const unsigned char *data;
  size_t size;
  std::atomic<bool> done{false};
  int error = 0;
};

// Writes at most 1 MiB a call and carries on after a short write; an error or a write of zero
// bytes ends it as a failure.
bool write_all(int fd, const unsigned char *data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t n = write(fd, data + at, std::min(chunk, size - at));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The thread's body. A plain save overwrites the file in place; an atomic one fills a ".tmp" file
// beside it and renames that over the target, so a reader opening the path finds either the old
// file or the new one.
void *replace(void *arg) {
  auto *job = static_cast<Job *>(arg);
  const std::string target = job->atomic ? job->path + ".tmp" : job->path;
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, job->data, job->size);
  // The data must be on disk before the rename, or a crash could leave the final name on a file
  // whose contents never arrived.
  if (ok && job->atomic) ok = fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && job->atomic) {
    ok = rename(target.c_str(), job->path.c_str()) == 0;
    // The rename is a change to the directory, so the directory is synced as well. save_path()
    // puts a slash before the file name, so rfind() finds one.
    const std::string dir = job->path.substr(0, job->path.rfind('/'));
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) close(dfd);
  }
  job->error = ok ? 0 : errno;
  // Set last, with release order, so a caller that reads true with acquire also sees `error`.
  job->done.store(true, std::memory_order_release);
  return nullptr;
}

Save with_thread(const std::string &path, bool atomic, size_t size, uint64_t seed) {
  Save out;
  auto *data = static_cast<unsigned char *>(std::malloc(size));
  fill(data, size, seed);
  Job job{path, atomic, data, size};
  const int64_t start = now_ns();
  int64_t t0 = now_ns();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, replace, &job) != 0) {
    std::free(data);
    out.error = EAGAIN;
    return out;
  }
  int64_t inside = now_ns() - t0;
  Pacer frames(frame_ns, most_frames);
  for (bool done = false; !done;) {
    // The wait comes before the poll, so even a thread that finishes at once counts one frame.
    // Only creating, polling and joining the thread go into `inside`; its writing does not, as the
    // caller is free meanwhile.
    frames.wait();
    t0 = now_ns();
    done = job.done.load(std::memory_order_acquire);
    inside += now_ns() - t0;
    ++out.frames;
  }
  out.total_ms = ms_since(start);
  t0 = now_ns();
  pthread_join(thread, nullptr);
  inside += now_ns() - t0;
  out.calls_ms = static_cast<double>(inside) / 1e6;
  out.error = job.error;
  std::free(data);
  return out;
}

bool saved_right(const std::string &path, size_t size, uint64_t seed) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The spare byte exposes a file that is too long: one extra byte makes `got` equal size + 1,
  // which fails the comparison.
  auto *data = static_cast<unsigned char *>(std::malloc(size + 1));
  size_t got = 0;
  for (ssize_t n; (n = read(fd, data + got, size + 1 - got)) > 0;) got += static_cast<size_t>(n);
  close(fd);
  const bool ok = got == size && page_check(data, size, seed);
  std::free(data);
  return ok;
}

}  // namespace

int frame_save(const Settings &s) {
  const size_t size = layout(s.smoke).save_size;
  const std::string path = save_path(s.dir);
  bool ok = true;
  const unsigned modes[] = {NBIO_MODE_WRITE, NBIO_MODE_WRITE_ATOMIC};
  uint64_t seed = 100 + static_cast<uint64_t>(s.round) * 10;
  for (const unsigned extra : {0u, NBIO_DEFER_OPEN}) {
    for (const unsigned mode : modes) {
      const bool atomic = mode == NBIO_MODE_WRITE_ATOMIC;
      Save lib, thread;
      for (int side = 0; side < 2; ++side) {
        // Each save starts with no dirty pages of the one before it.
        sync();
        const bool lib_side = (side == 0) == (s.round % 2 == 0);
        ++seed;
        if (lib_side)
          lib = with_nbio(path, mode, extra, size, seed);
        else
          thread = with_thread(path, atomic, size, seed);
        if (!saved_right(path, size, seed)) {
          std::fprintf(stderr, "frame save: mode %u (%s) left the wrong bytes\n", mode, lib_side ? "nbio" : "thread");
          ok = false;
        }
      }
      std::string row = atomic ? "mode 6" : "mode 1";
      row += " async, " + std::to_string(size / mib) + " MiB";
      if (extra) row += ", open on the engine";
      emit(row, "nbio frames", lib.frames);
      emit(row, "nbio ms in calls", lib.calls_ms);
      emit(row, "nbio frames capped", lib.capped);
      emit(row, "nbio open ms", lib.open_ms);
      emit(row, "nbio begin+iterate ms", lib.iterate_ms);
      emit(row, "nbio free ms", lib.free_ms);
      emit(row, "nbio total ms", lib.total_ms);
      emit(row, "thread frames", thread.frames);
      emit(row, "thread ms in calls", thread.calls_ms);
      emit(row, "thread total ms", thread.total_ms);
      if (lib.error || thread.error) {
        std::fprintf(stderr, "frame save: %s failed: nbio errno %d, thread errno %d\n", row.c_str(), lib.error, thread.error);
        ok = false;
      }
    }
  }
  return ok ? 0 : 3;
}

}  // namespace engine_bench
