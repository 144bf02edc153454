/*
 * Reads many files whole through libuv's thread pool, with 64 slots working side by side on the
 * default loop. Each slot takes one file from open to close and then picks the next path itself,
 * so uv_run returns once the paths have run out and the last slot has no request left. A failure
 * clears the shared ok flag but does not stop the batch. Callbacks run on the thread inside
 * uv_run, so the shared state needs no lock.
 */
#include "small_file_peers.hpp"

#ifdef NBIO_BENCH_HAVE_LIBUV
#include "common.hpp"

#include <uv.h>

#include <fcntl.h>

#include <cstdlib>
#endif

namespace engine_bench {

#ifdef NBIO_BENCH_HAVE_LIBUV
namespace {

constexpr size_t in_flight = 64;

struct Batch {
  uv_loop_t *loop;
  const std::vector<std::string> *paths;
  size_t size;
  size_t next = 0;
  bool ok = true;
};

// One slot, reused for file after file. Its single request serves each step in turn, which works
// because a slot never has two requests pending.
struct File {
  Batch *batch = nullptr;
  uv_fs_t req{};
  size_t index = 0;
  uv_file fd = -1;
  unsigned char *data = nullptr;
  size_t len = 0, got = 0;
};

void on_open(uv_fs_t *req);
void on_fstat(uv_fs_t *req);
void on_read(uv_fs_t *req);
void on_close(uv_fs_t *req);

// A request libuv refuses to queue never calls back, so the file counts as
// failed here and the slot moves on at once.
void open_next(File *f) {
  Batch *b = f->batch;
  while (b->next < b->paths->size()) {
    f->index = b->next++;
    f->fd = -1;
    f->data = nullptr;
    f->len = f->got = 0;
    if (uv_fs_open(b->loop, &f->req, (*b->paths)[f->index].c_str(), O_RDONLY | O_CLOEXEC, 0, on_open) == 0) return;
    b->ok = false;
  }
}

void close_file(File *f) {
  if (uv_fs_close(f->batch->loop, &f->req, f->fd, on_close) == 0) return;
  f->batch->ok = false;
  open_next(f);
}

void finish_file(File *f) {
  Batch *b = f->batch;
  // Once false, ok stays false. A file longer or shorter than the expected size fails here even if
  // it was read to its end.
  b->ok = b->ok && f->got == b->size && spot_check(f->data, f->got, f->index);
  std::free(f->data);
  f->data = nullptr;
  close_file(f);
}

void read_more(File *f) {
  const uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(f->data + f->got), static_cast<unsigned>(f->len - f->got));
  if (uv_fs_read(f->batch->loop, &f->req, f->fd, &buf, 1, static_cast<int64_t>(f->got), on_read) == 0) return;
  f->batch->ok = false;
  finish_file(f);
}

void on_open(uv_fs_t *req) {
  auto *f = static_cast<File *>(req->data);
  const ssize_t res = req->result;
  uv_fs_req_cleanup(req);
  if (res < 0) {
    f->batch->ok = false;
    open_next(f);
    return;
  }
  f->fd = static_cast<uv_file>(res);
  if (uv_fs_fstat(f->batch->loop, req, f->fd, on_fstat) == 0) return;
  f->batch->ok = false;
  close_file(f);
}

void on_fstat(uv_fs_t *req) {
  auto *f = static_cast<File *>(req->data);
  const ssize_t res = req->result;
  f->len = static_cast<size_t>(req->statbuf.st_size);
  uv_fs_req_cleanup(req);
  if (res < 0) {
    f->batch->ok = false;
    close_file(f);
    return;
  }
  // Asks for at least one byte, since malloc(0) may return null even on success.
  f->data = static_cast<unsigned char *>(std::malloc(f->len ? f->len : 1));
  if (f->len == 0)
    finish_file(f);
  else
    read_more(f);
}

void on_read(uv_fs_t *req) {
  auto *f = static_cast<File *>(req->data);
  const ssize_t res = req->result;
  uv_fs_req_cleanup(req);
  if (res < 0) f->batch->ok = false;
  if (res > 0) f->got += static_cast<size_t>(res);
  // If a 64 KiB file first yields 40 KiB, the next read asks for 24 KiB at offset 40 KiB. A result
  // of 0 means the file ended early, so reading on would never reach len.
  if (res > 0 && f->got < f->len)
    read_more(f);
  else
    finish_file(f);
}

void on_close(uv_fs_t *req) {
  auto *f = static_cast<File *>(req->data);
  if (req->result < 0) f->batch->ok = false;
  uv_fs_req_cleanup(req);
  open_next(f);
}

}  // namespace

std::string uv_small_files_unavailable() { return ""; }

// The pool's size comes from UV_THREADPOOL_SIZE, which the parent sets to 16
// for every child before libuv is first used.
PeerRun uv_small_files(const std::vector<std::string> &paths, size_t size) {
  Batch batch{uv_default_loop(), &paths, size};
  // Sized once before req.data points at the elements, which must not move. With fewer than 64
  // paths the extra slots queue nothing.
  std::vector<File> files(in_flight);
  const int64_t start = now_ns();
  for (File &f : files) {
    f.batch = &batch;
    f.req.data = &f;
    open_next(&f);
  }
  uv_run(batch.loop, UV_RUN_DEFAULT);
  return {ms_since(start), batch.ok};
}
#else
std::string uv_small_files_unavailable() { return "built without libuv (pkg-config libuv not found)"; }

// Reports failure without reading anything, so callers check availability first, as measure does
// by skipping this side.
PeerRun uv_small_files(const std::vector<std::string> &, size_t) { return {0, false}; }
#endif

}  // namespace engine_bench
