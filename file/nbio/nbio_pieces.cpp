// SPDX-License-Identifier: MIT
#include "nbio_pieces.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef NBIO_INJECT_COMPLETIONS
#include "nbio_inject.hpp"
#endif

using nbio_detail::max_requests;
using nbio_detail::max_writes;
using nbio_detail::piece;
using nbio_detail::PIECE_FREE;
using nbio_detail::PIECE_IN_FLIGHT;
using nbio_detail::PIECE_QUEUED;
using nbio_detail::request_size;
using nbio_detail::write_request_size;
using nbio_detail::pieces;
using nbio_detail::STATE_READING;

namespace {

// A read that will not move these bytes leaves them zero where nothing
// defined them before (below `filled` they hold what the caller or an
// earlier read put there), as the buffer is everywhere no read has reached.
void abandon(nbio_t *handle, pieces &p, size_t offset, size_t len) {
  if (handle->state != STATE_READING || len == 0) return;
  if (offset < p.missed) p.missed = offset;
  const size_t from = offset > handle->filled ? offset : handle->filled;
  if (from < offset + len) std::memset(static_cast<char *>(handle->data) + from, 0, offset + len - from);
}

// Takes the next piece of the buffer no request covers yet.
bool queue_next(const nbio_t *handle, pieces &p) {
  if (p.next >= handle->len) return false;
  for (piece &slot : p.slots) {
    if (slot.state != PIECE_FREE) continue;
    const size_t left = handle->len - p.next;
    const size_t size = handle->state == STATE_READING ? request_size : write_request_size;
    slot = {p.next, left < size ? left : size, 0, PIECE_QUEUED};
    p.next += slot.len;
    ++p.queued;
    return true;
  }
  return false;
}

unsigned in_flight_limit(const nbio_t *handle) {
  return handle->state == STATE_READING ? max_requests : max_writes;
}

int injected(nbio_t *handle, const piece &slot, int res) {
#ifdef NBIO_INJECT_COMPLETIONS
  return nbio_inject_completion(slot.ordinal, res, static_cast<char *>(handle->data) + slot.offset, slot.len);
#else
  (void)handle;
  (void)slot;
  return res;
#endif
}

}  // namespace

extern "C" {

// A read of a mode-6 handle fails at once on the stream calls, as in mode 1:
// an engine would only take longer to fail it.
bool nbio_wants_engine(const nbio_t *handle) {
  return handle->len > 0 && handle->data && !(handle->atomic && handle->state == STATE_READING);
}

bool nbio_piece_starts_writeback(const nbio_t *handle) {
  constexpr size_t rewrite_from = 1u << 20;
  return handle->state != STATE_READING && (handle->atomic || handle->len >= rewrite_from);
}

void nbio_start_pieces(const nbio_t *handle, pieces &p) {
  p.stopping = p.retry = false;
  p.failure = 0;
  p.next = 0;
  p.missed = handle->len;
  p.in_flight = p.queued = p.submitted = 0;
  for (piece &slot : p.slots) slot.state = PIECE_FREE;
}

void nbio_stop_pieces(nbio_t *handle, pieces &p, int error) {
  if (p.failure == 0) p.failure = error;
  if (p.stopping) return;
  p.stopping = true;
  for (piece &slot : p.slots)
    if (slot.state == PIECE_QUEUED) {
      abandon(handle, p, slot.offset, slot.len);
      slot.state = PIECE_FREE;
    }
  p.queued = 0;
  abandon(handle, p, p.next, handle->len - p.next);
  p.next = handle->len;
}

piece *nbio_next_piece(const nbio_t *handle, pieces &p) {
  if (p.stopping) return nullptr;
  if (p.queued == 0 && (p.in_flight >= in_flight_limit(handle) || !queue_next(handle, p))) return nullptr;
  for (piece &slot : p.slots)
    if (slot.state == PIECE_QUEUED) {
      slot.state = PIECE_IN_FLIGHT;
      slot.ordinal = ++p.submitted;
      --p.queued;
      ++p.in_flight;
      return &slot;
    }
  return nullptr;
}

void nbio_complete_piece(nbio_t *handle, pieces &p, unsigned index, int res) {
  --p.in_flight;
  piece &slot = p.slots[index];
  res = injected(handle, slot, res);
  slot.state = PIECE_FREE;
  if (res > 0) {
    const size_t moved = static_cast<size_t>(res) < slot.len ? static_cast<size_t>(res) : slot.len;
    handle->progress += moved;
    slot.offset += moved;
    slot.len -= moved;
    if (slot.len == 0) return;
    if (p.stopping) {
      abandon(handle, p, slot.offset, slot.len);
      return;
    }
    // A short completion: the rest of the piece goes in again.
    slot.state = PIECE_QUEUED;
    ++p.queued;
    return;
  }
  if (!p.stopping && (res == -EINTR || res == -EAGAIN || res == -ECANCELED)) {
    slot.state = PIECE_QUEUED;
    ++p.queued;
    return;
  }
  abandon(handle, p, slot.offset, slot.len);
  // Nothing moved before the end: the file ended early (it was truncated
  // after open), or a write made no progress.
  nbio_stop_pieces(handle, p, res == 0 ? EIO : -res);
}

bool nbio_settle_pieces(nbio_t *handle, pieces &p, bool may_retry) {
  if (p.in_flight > 0 || p.queued > 0 || (!p.stopping && p.next < handle->len)) return false;
  handle->error = p.stopping ? p.failure : 0;
  // Every byte is now read or zero. Requests complete in any order, so a
  // failed read may have moved bytes beyond one it missed: only those
  // before it count, as the first bytes that hold the file's content.
  if (handle->state == STATE_READING) {
    handle->filled = handle->len;
    if (p.stopping && p.missed < handle->progress) handle->progress = p.missed;
  }
  if (p.stopping && handle->mode == NBIO_MODE_WRITE_WHOLE && handle->state != STATE_READING && may_retry) {
    // Until then the progress counts what this try moved, as on the stream.
    p.retry = true;
    return false;
  }
  return true;
}

void nbio_restart_if_retrying(nbio_t *handle, pieces &p) {
  if (!p.retry) return;
  p.retry = p.stopping = false;
  p.failure = 0;
  p.next = 0;
  handle->progress = 0;
}

bool nbio_restart_on_stream(nbio_t *handle) {
  handle->on_backend = false;
  handle->progress = 0;
  handle->error = 0;
  if (nbio_stream_made(handle)) {
    std::clearerr(handle->f);
    if (std::fseek(handle->f, 0, SEEK_SET) == 0) return false;
  }
  handle->error = errno != 0 ? errno : EIO;
  return true;
}

}  // extern "C"
