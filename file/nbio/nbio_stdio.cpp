// The stream back end: every transfer runs on a buffered stdio stream.

#include "nbio.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct nbio_t {
  FILE *f;
  void *data;
  size_t progress;
  size_t len;
  int8_t op;
  int8_t mode;
  int error;
};

namespace {

constexpr int8_t OP_FRESH = -2;
constexpr int8_t OP_IDLE = -1;
constexpr int8_t OP_READ = 0;
constexpr int8_t OP_WRITE = 1;

const char *const modes[] = {"rb", "wb", "r+b", "rb", "wb", "r+b"};
constexpr unsigned mode_count = sizeof modes / sizeof modes[0];

bool is_busy(const nbio_t *handle) { return handle->op >= 0; }

bool truncates(unsigned mode) { return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE; }

[[noreturn]] void misuse(const char *message) {
  // Standard output may be a pipe or a file; abort() does not flush it.
  std::puts(message);
  std::fflush(stdout);
  std::abort();
}

// The stream's own errno where it set one; a stream that merely hit the end
// of the file has none, and that is reported as EIO.
int stream_error(FILE *f, int saved_errno) {
  if (std::ferror(f) && saved_errno != 0) return saved_errno;
  return EIO;
}

void finish(nbio_t *handle) {
  handle->op = OP_IDLE;
  handle->progress = handle->len;
}

void fail(nbio_t *handle, int error) {
  handle->error = error;
  finish(handle);
}

void begin(nbio_t *handle, int8_t op, const char *busy_message) {
  if (!handle) return;
  if (is_busy(handle)) misuse(busy_message);
  handle->error = 0;
  std::clearerr(handle->f);
  if (std::fseek(handle->f, 0, SEEK_SET) != 0) {
    // A stream that cannot be rewound (or flush what an earlier failed write
    // left in it) would move bytes to the wrong offsets: end at once.
    fail(handle, errno != 0 ? errno : EIO);
    return;
  }
  handle->op = op;
  handle->progress = 0;
}

// Moves `amount` bytes at the running offset; false when the stream moved
// fewer, with the handle's error set.
bool move_bytes(nbio_t *handle, char *at, size_t amount) {
  if (amount == 0) return true;
  errno = 0;
  const size_t moved = handle->op == OP_READ ? std::fread(at, 1, amount, handle->f)
                                             : std::fwrite(at, 1, amount, handle->f);
  if (moved == amount) return true;
  handle->error = stream_error(handle->f, errno);
  return false;
}

bool flush(nbio_t *handle) {
  errno = 0;
  if (std::fflush(handle->f) == 0) return true;
  handle->error = errno != 0 ? errno : EIO;
  return false;
}

// Mode 4: the whole buffer in one call. A short write leaves the handle busy
// for the caller to retry or cancel, and each try starts again at offset 0 so
// the write finally reported finished leaves exactly the buffer in the file.
bool write_whole(nbio_t *handle) {
  errno = 0;
  if (std::fseek(handle->f, 0, SEEK_SET) != 0) {
    handle->error = errno != 0 ? errno : EIO;
    return false;
  }
  if (!move_bytes(handle, static_cast<char *>(handle->data), handle->len) || !flush(handle)) {
    std::clearerr(handle->f);
    return false;
  }
  handle->error = 0;
  finish(handle);
  return true;
}

// Mode 3: the whole buffer in one call; a short read ends the transfer with
// the error set, as a short step does.
bool read_whole(nbio_t *handle) {
  move_bytes(handle, static_cast<char *>(handle->data), handle->len);
  finish(handle);
  return true;
}

bool step(nbio_t *handle) {
  const size_t left = handle->len - handle->progress;
  const size_t amount = left < NBIO_STEP_SIZE ? left : NBIO_STEP_SIZE;
  char *at = static_cast<char *>(handle->data) + handle->progress;
  if (!move_bytes(handle, at, amount)) {
    finish(handle);
    return true;
  }
  handle->progress += amount;
  if (handle->progress < handle->len) return false;
  if (handle->op == OP_WRITE) flush(handle);
  finish(handle);
  return true;
}

// Measures the file by seeking to its end; the stream stays there, and every
// transfer rewinds before it moves anything.
bool measure(FILE *f, size_t *len) {
  errno = 0;
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(f);
  if (end < 0) return false;
  *len = static_cast<size_t>(end);
  return true;
}

}  // namespace

extern "C" {

nbio_t *nbio_open(const char *filename, unsigned mode) {
  if (mode >= mode_count || !filename) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *f = std::fopen(filename, modes[mode]);
  if (!f) return nullptr;

  size_t len = 0;
  void *data = nullptr;
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  bool ok = handle != nullptr;
  if (ok && !truncates(mode)) ok = measure(f, &len);
  if (ok && len > 0) ok = (data = std::malloc(len)) != nullptr;
  if (!ok) {
    const int saved = errno != 0 ? errno : ENOMEM;
    std::free(handle);
    std::fclose(f);
    errno = saved;
    return nullptr;
  }

  handle->f = f;
  handle->data = data;
  handle->progress = len;
  handle->len = len;
  handle->op = OP_FRESH;
  handle->mode = static_cast<int8_t>(mode);
  handle->error = 0;
  return handle;
}

void nbio_begin_read(nbio_t *handle) {
  begin(handle, OP_READ, "ERROR - attempted file read operation while busy");
}

void nbio_begin_write(nbio_t *handle) {
  begin(handle, OP_WRITE, "ERROR - attempted file write operation while busy");
}

bool nbio_iterate(nbio_t *handle) {
  if (!handle) return false;
  if (handle->op == OP_READ && handle->mode == NBIO_MODE_READ_WHOLE) return read_whole(handle);
  if (handle->op == OP_WRITE && handle->mode == NBIO_MODE_WRITE_WHOLE) return write_whole(handle);
  if (is_busy(handle)) return step(handle);
  finish(handle);
  return true;
}

void nbio_resize(nbio_t *handle, size_t len) {
  if (!handle) return;
  if (is_busy(handle)) misuse("ERROR - attempted file resize operation while busy");
  if (len < handle->len) misuse("ERROR - attempted file shrink operation, not implemented");
  if (len > handle->len) {
    void *grown = std::realloc(handle->data, len);
    if (!grown) {
      handle->error = ENOMEM;
      finish(handle);
      return;
    }
    handle->data = grown;
    handle->len = len;
  }
  finish(handle);
}

void *nbio_get_ptr(nbio_t *handle, size_t *len) {
  if (!handle) return nullptr;
  if (len) *len = handle->len;
  return handle->op == OP_IDLE ? handle->data : nullptr;
}

void nbio_cancel(nbio_t *handle) {
  if (!handle) return;
  finish(handle);
}

void nbio_free(nbio_t *handle) {
  if (!handle) return;
  if (is_busy(handle)) misuse("ERROR - attempted free() while busy");
  std::fclose(handle->f);
  std::free(handle->data);
  std::free(handle);
}

int nbio_get_error(nbio_t *handle) { return handle ? handle->error : 0; }

}  // extern "C"
