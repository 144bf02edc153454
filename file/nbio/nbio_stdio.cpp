// SPDX-License-Identifier: MIT
// The stream calls: every transfer that no engine takes runs on the handle's
// standard-library stream, whose system part is nbio_os_transfer.

#include "nbio_stdio.hpp"

#include "nbio_os.hpp"

#include <cerrno>
#include <cstdio>

namespace {

using nbio_detail::STATE_READING;

// Moves `amount` bytes at the running offset and adds what moved to the
// progress; false when fewer moved, with the handle's error set: the
// system's errno, or EIO for a file that merely ended.
bool move_bytes(nbio_t *handle, char *at, size_t amount) {
  if (amount == 0) return true;
  int error = 0;
  const size_t moved = nbio_os_transfer(handle->f, handle->state == STATE_READING, at, amount, &error);
  handle->progress += moved;
  if (moved == amount) return true;
  handle->error = error != 0 ? error : EIO;
  return false;
}

}  // namespace

extern "C" {

int nbio_descriptor_of(const nbio_t *handle) {
#ifdef _WIN32
  return handle->f ? _fileno(handle->f) : handle->fd;
#else
  return handle->f ? fileno(handle->f) : handle->fd;
#endif
}

bool nbio_stream_made(nbio_t *handle) {
  if (handle->f) return true;
  handle->f = nbio_os_stream_of(handle->fd, static_cast<unsigned>(handle->mode));
  if (!handle->f) return false;
  handle->fd = -1;
  return true;
}

bool nbio_stream_flush(nbio_t *handle) {
  errno = 0;
  if (std::fflush(handle->f) == 0) return true;
  handle->error = errno != 0 ? errno : EIO;
  return false;
}

bool nbio_stream_write_whole(nbio_t *handle) {
  errno = 0;
  handle->progress = 0;
  if (std::fseek(handle->f, 0, SEEK_SET) != 0) {
    handle->error = errno != 0 ? errno : EIO;
    return false;
  }
  if (!move_bytes(handle, static_cast<char *>(handle->data), handle->len) || !nbio_stream_flush(handle)) {
    std::clearerr(handle->f);
    return false;
  }
  return true;
}

bool nbio_stream_read_whole(nbio_t *handle) {
  return move_bytes(handle, static_cast<char *>(handle->data), handle->len);
}

bool nbio_stream_move_step(nbio_t *handle) {
  const size_t left = handle->len - handle->progress;
  const size_t amount = left < NBIO_STEP_SIZE ? left : NBIO_STEP_SIZE;
  return move_bytes(handle, static_cast<char *>(handle->data) + handle->progress, amount);
}

}  // extern "C"
