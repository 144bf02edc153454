// SPDX-License-Identifier: MIT
// The requests of one asynchronous transfer, whatever engine runs them: the
// buffer is cut into pieces, each piece is submitted, completes (perhaps in
// part, perhaps out of order) and is credited to the handle here. The ring
// and the worker engine differ only in how a piece reaches the system and
// how its result comes back.
#pragma once

#include "nbio_handle.hpp"

#include <cstddef>

// The test builds shrink these to reach many requests with small files.
#ifndef NBIO_ASYNC_REQUEST_SIZE
#define NBIO_ASYNC_REQUEST_SIZE (1u << 20)
#endif
#ifndef NBIO_ASYNC_WRITE_REQUEST_SIZE
#define NBIO_ASYNC_WRITE_REQUEST_SIZE (1u << 20)
#endif

namespace nbio_detail {

// Reads of 1 MiB, 64 in flight at most: smaller requests or fewer in flight
// left the kernel workers idle.
constexpr unsigned max_requests = 64;
constexpr size_t request_size = NBIO_ASYNC_REQUEST_SIZE;
// Writes of 1 MiB, all 64 handed out at once, so that a loop calling once a
// frame keeps 64 MiB moving per frame, while a cancel waits only for the
// writes a device has started, none larger than about one device request.
// Writes to one file take its inode lock in turn, so more than one running
// at once only waits: the ring's kernel workers run one file's writes one
// after another by themselves, and the worker threads run one of a
// handle's at a time. On a device with a long time per request, that is
// one request's time per MiB (a FUSE file system that took 16 MiB in one
// request saved 16 MiB in 99 ms instead of 20 on the ring).
constexpr unsigned max_writes = max_requests;
constexpr size_t write_request_size = NBIO_ASYNC_WRITE_REQUEST_SIZE;

enum piece_state : uint8_t { PIECE_FREE, PIECE_QUEUED, PIECE_IN_FLIGHT };

// The part of the buffer one request still has to move.
struct piece {
  size_t offset;
  size_t len;
  unsigned ordinal;  // which submission of the transfer this piece last was
  piece_state state;
};

struct pieces {
  bool stopping;       // failed or cancelled: submit nothing more, reap the rest
  bool retry;          // a failed whole-file write starts over at the next call
  int failure;         // what ended the transfer, shown once the system is done with it
  size_t next;         // the first byte no request has covered yet
  size_t missed;       // the first byte a failed read will not move
  unsigned in_flight;  // requests the system holds
  unsigned queued;     // requests waiting for a submission slot
  unsigned submitted;  // requests submitted in this transfer, for fault injection
  piece slots[max_requests];
};

}  // namespace nbio_detail

// C names, hidden like every name but the interface's: the archive must
// link from C alone.
extern "C" {

// True when an engine can take this transfer: it has bytes to move.
bool nbio_wants_engine(const nbio_t *handle);

// True when each piece of this write starts the device writes of its bytes
// as soon as they land: a save's (its sync then finds little left to
// write), and a rewrite's of 1 MiB or more, whose pages ext4 otherwise
// starts writing in close() when the file was emptied first (26 ms for
// 256 MiB here). Small files are left to the close.
bool nbio_piece_starts_writeback(const nbio_t *handle);

// Makes `p` ready for the transfer the handle has just begun.
void nbio_start_pieces(const nbio_t *handle, nbio_detail::pieces &p);

// Ends the transfer with `error` (the first one given counts): what is not
// yet submitted is dropped, what is in flight is still reaped.
void nbio_stop_pieces(nbio_t *handle, nbio_detail::pieces &p, int error);

// The next piece to submit, marked in flight and counted, or null when the
// transfer has nothing to submit now (its limit in flight reached, or all
// of it covered).
nbio_detail::piece *nbio_next_piece(const nbio_t *handle, nbio_detail::pieces &p);

// Credits the system's answer for the piece `index`: `res` bytes moved, or
// -errno. A short answer queues the rest again.
void nbio_complete_piece(nbio_t *handle, nbio_detail::pieces &p, unsigned index, int res);

// True once the system holds nothing of the buffer and the transfer is over,
// with the handle's error and progress set. A failed whole-file write with
// `may_retry` stays busy with its error for the caller to retry or cancel,
// as on the stream, and starts over from the first byte.
bool nbio_settle_pieces(nbio_t *handle, nbio_detail::pieces &p, bool may_retry);

// At the call after a failed whole-file write: starts it over.
void nbio_restart_if_retrying(nbio_t *handle, nbio_detail::pieces &p);

// A child of fork() stepping its copy of a busy handle must not touch the
// parent's requests: the whole transfer moves again on the stream calls.
// Returns true when it ended at once (the stream cannot be made or
// rewound).
bool nbio_restart_on_stream(nbio_t *handle);

}  // extern "C"
