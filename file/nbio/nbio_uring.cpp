// The io_uring back end. A handle opened with NBIO_ASYNC keeps its stream for
// small transfers and gets a ring of its own for large ones: each call reaps
// what has completed and submits more, so no call waits for the device.

#include "nbio_handle.hpp"

#include <liburing.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef NBIO_INJECT_COMPLETIONS
#include "nbio_uring_inject.hpp"
#endif

// The test builds shrink these to reach many requests with small files.
#ifndef NBIO_URING_REQUEST_SIZE
#define NBIO_URING_REQUEST_SIZE (1u << 20)
#endif
#ifndef NBIO_URING_MIN_LEN
#define NBIO_URING_MIN_LEN (2u << 20)
#endif

namespace {

using nbio_detail::STATE_READING;
using nbio_detail::STATE_WRITING;

// Requests of 1 MiB, 64 MiB in flight at most: smaller requests or fewer in
// flight left the kernel workers idle; many more submitted in one call made
// that call slow and kept the work on one or two workers.
constexpr unsigned max_requests = 64;
constexpr size_t request_size = NBIO_URING_REQUEST_SIZE;
// A ring costs 60-100 us a handle (a process's first one milliseconds, as
// its first kernel worker starts): below this length that is more than a
// fifth of the transfer, and not waiting for the device gains little.
constexpr size_t min_ring_len = NBIO_URING_MIN_LEN;
// Half the requests in flight may go in with one call: a loop that calls
// once per frame then keeps about 32 MiB moving per frame, and the call that
// submits them stays near 100 us.
constexpr unsigned max_submit_per_call = 32;
constexpr unsigned ring_entries = 2 * max_requests;
constexpr __u64 cancel_tag = ~__u64{0};
constexpr __u64 commit_tag = ~__u64{1};

enum slot_state : uint8_t { SLOT_FREE, SLOT_QUEUED, SLOT_IN_FLIGHT };

// The part of the buffer one request still has to move.
struct request {
  size_t offset;
  size_t len;
  unsigned ordinal;  // which submission of the transfer this piece last was
  slot_state state;
};

}  // namespace

struct nbio_ring {
  io_uring ring;
  pid_t pid;            // the process that set the ring up; 0 while there is none
  bool broken;          // the kernel refused a call: drain, then run on the stream
  bool stopping;        // failed or cancelled: submit nothing more, reap the rest
  bool cancel_sent;     // a cancel of everything in flight is on the ring
  bool retry;           // a failed whole-file write starts over at the next call
  int failure;          // what ended the transfer, shown once the kernel is done with it
  bool has_rename;      // the kernel renames on the ring
  bool commit_pending;  // a commit call of a mode-6 save is on the ring
  int commit_result;    // its result once done: 0 or an errno
  size_t next;          // the first byte no request has covered yet
  size_t missed;        // the first byte a failed read will not move
  unsigned in_flight;   // requests (and a cancel) the kernel holds
  unsigned queued;      // requests waiting for a submission slot
  unsigned submitted;   // requests submitted in this transfer, for fault injection
  request slots[max_requests];
};

namespace {

bool turned_off() {
  const char *off = std::getenv("NBIO_NO_URING");
  return off && *off && std::strcmp(off, "0") != 0;
}

// io_uring_setup with no entries is refused with EINVAL once the kernel has
// checked that this process may make rings at all, and with ENOSYS or EPERM
// (seccomp, kernel.io_uring_disabled) before; no ring is made either way.
// The answer is kept for the process, and forgotten in a child of fork(),
// which asks again: a filter it installs applies to it alone.
enum : int { UNASKED, ALLOWED, REFUSED };
std::atomic<int> rings_allowed{UNASKED};

void forget_answer() { rings_allowed.store(UNASKED, std::memory_order_relaxed); }

void watch_forks() { pthread_atfork(nullptr, nullptr, forget_answer); }

bool kernel_allows_rings() {
  static pthread_once_t watching = PTHREAD_ONCE_INIT;
  pthread_once(&watching, watch_forks);
  const int known = rings_allowed.load(std::memory_order_relaxed);
  if (known != UNASKED) return known == ALLOWED;
  io_uring_params params{};
  const int saved = errno;
  const bool allowed = syscall(__NR_io_uring_setup, 0, &params) < 0 && errno == EINVAL;
  errno = saved;
  rings_allowed.store(allowed ? ALLOWED : REFUSED, std::memory_order_relaxed);
  return allowed;
}

bool set_up_ring(nbio_ring *r) {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = 2 * ring_entries;
  if (io_uring_queue_init_params(ring_entries, &r->ring, &params) != 0) return false;
  io_uring_probe *probe = io_uring_get_probe_ring(&r->ring);
  const bool has_ops = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                       io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                       io_uring_opcode_supported(probe, IORING_OP_FSYNC) &&
                       io_uring_opcode_supported(probe, IORING_OP_SYNC_FILE_RANGE) &&
                       io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
  r->has_rename = probe && io_uring_opcode_supported(probe, IORING_OP_RENAMEAT);
  io_uring_free_probe(probe);
  if (!has_ops) {
    io_uring_queue_exit(&r->ring);
    return false;
  }
  r->pid = getpid();
  r->broken = false;
  return true;
}

// Unmaps and closes this process's view of the ring. In a child of fork()
// that leaves the parent's ring, and what it has in flight, alone.
void drop_ring(nbio_ring *r) {
  if (r->pid == 0) return;
  io_uring_queue_exit(&r->ring);
  r->pid = 0;
}

bool ring_is_ours(const nbio_ring *r) { return r->pid != 0 && r->pid == getpid(); }

// A read that will not move these bytes leaves them zero where nothing
// defined them before (below `filled` they hold what the caller or an
// earlier read put there), as the buffer is everywhere no read has reached.
void abandon(nbio_t *handle, size_t offset, size_t len) {
  if (handle->state != STATE_READING || len == 0) return;
  if (offset < handle->ring->missed) handle->ring->missed = offset;
  const size_t from = offset > handle->filled ? offset : handle->filled;
  if (from < offset + len) std::memset(static_cast<char *>(handle->data) + from, 0, offset + len - from);
}

void stop(nbio_t *handle, int error) {
  nbio_ring *r = handle->ring;
  if (r->failure == 0) r->failure = error;
  if (r->stopping) return;
  r->stopping = true;
  for (request &slot : r->slots)
    if (slot.state == SLOT_QUEUED) {
      abandon(handle, slot.offset, slot.len);
      slot.state = SLOT_FREE;
    }
  r->queued = 0;
  abandon(handle, r->next, handle->len - r->next);
  r->next = handle->len;
}

// Takes the next piece of the buffer no request covers yet.
bool queue_next_piece(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->next >= handle->len) return false;
  for (request &slot : r->slots) {
    if (slot.state != SLOT_FREE) continue;
    const size_t left = handle->len - r->next;
    slot = {r->next, left < request_size ? left : request_size, 0, SLOT_QUEUED};
    r->next += slot.len;
    ++r->queued;
    return true;
  }
  return false;
}

int injected(nbio_t *handle, const request &slot, int res) {
#ifdef NBIO_INJECT_COMPLETIONS
  return nbio_inject_completion(slot.ordinal, res, static_cast<char *>(handle->data) + slot.offset, slot.len);
#else
  (void)handle;
  (void)slot;
  return res;
#endif
}

void complete(nbio_t *handle, __u64 tag, int res) {
  nbio_ring *r = handle->ring;
  --r->in_flight;
  if (tag == cancel_tag) return;
  if (tag == commit_tag) {
#ifdef NBIO_INJECT_COMPLETIONS
    res = nbio_inject_completion(0, res, nullptr, 0);
#endif
    r->commit_pending = false;
    r->commit_result = res < 0 ? -res : 0;
    return;
  }
  request &slot = r->slots[tag];
  res = injected(handle, slot, res);
  slot.state = SLOT_FREE;
  if (res > 0) {
    const size_t moved = static_cast<size_t>(res) < slot.len ? static_cast<size_t>(res) : slot.len;
    handle->progress += moved;
    slot.offset += moved;
    slot.len -= moved;
    if (slot.len == 0) return;
    if (r->stopping) {
      abandon(handle, slot.offset, slot.len);
      return;
    }
    // A short completion: the rest of the piece goes in again.
    slot.state = SLOT_QUEUED;
    ++r->queued;
    return;
  }
  if (!r->stopping && (res == -EINTR || res == -EAGAIN || res == -ECANCELED)) {
    slot.state = SLOT_QUEUED;
    ++r->queued;
    return;
  }
  abandon(handle, slot.offset, slot.len);
  if (res == 0) {
    // Nothing moved before the end: the file ended early (it was truncated
    // after open), or a write made no progress.
    stop(handle, EIO);
    return;
  }
  stop(handle, -res);
}

void reap(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  io_uring_cqe *cqe;
  while (r->in_flight > 0 && io_uring_peek_cqe(&r->ring, &cqe) == 0) {
    const __u64 tag = cqe->user_data;
    const int res = cqe->res;
    io_uring_cqe_seen(&r->ring, cqe);
    complete(handle, tag, res);
  }
}

// Waits for one completion. A kernel that starts refusing io_uring_enter (a
// seccomp filter installed after the ring was made) still posts completions
// to the shared queue, so they are watched for without it.
void wait_for_completion(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  io_uring_cqe *cqe;
  int got;
  while ((got = io_uring_wait_cqe(&r->ring, &cqe)) == -EINTR) {
  }
  if (got == 0) return;
  r->broken = true;
  const timespec pause{0, 100000};
  while (io_uring_peek_cqe(&r->ring, &cqe) != 0) nanosleep(&pause, nullptr);
}

void prepare(nbio_t *handle, io_uring_sqe *sqe, request &slot) {
  char *at = static_cast<char *>(handle->data) + slot.offset;
  const int fd = fileno(handle->f);
  const auto len = static_cast<unsigned>(slot.len);
  if (handle->state == STATE_READING) io_uring_prep_read(sqe, fd, at, len, slot.offset);
  else io_uring_prep_write(sqe, fd, at, len, slot.offset);
  // Without IOSQE_ASYNC a read of cached data is copied inside the submit,
  // on the caller's time; with it a kernel worker copies it.
  io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data64(sqe, static_cast<__u64>(&slot - handle->ring->slots));
}

// A queue the kernel will not take from (seccomp, a ring torn down) leaves
// its requests unsubmitted for good: they are no longer counted in flight.
void submit(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  int got;
  while ((got = io_uring_submit(&r->ring)) == -EINTR) {
  }
  if (got >= 0 || got == -EAGAIN || got == -EBUSY) return;
  r->in_flight -= io_uring_sq_ready(&r->ring);
  r->broken = true;
  stop(handle, -got);
}

void send_cancel(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->cancel_sent || r->in_flight == 0 || r->broken) return;
  io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
  if (!sqe) return;
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_ANY);
  io_uring_sqe_set_data64(sqe, cancel_tag);
  r->cancel_sent = true;
  ++r->in_flight;
  submit(handle);
}

// Writes to one file take its inode lock in turn, so more of them in flight
// only spin kernel workers: 256 MiB into the page cache took the same time
// with 2 as with 64 in flight, at a quarter of the CPU time.
constexpr unsigned max_writes = 2;

unsigned in_flight_limit(const nbio_t *handle) {
  return handle->state == STATE_READING ? max_requests : max_writes;
}

void fill(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  unsigned budget = max_submit_per_call;
  bool any = false;
  while (budget > 0 && !r->stopping) {
    if (r->queued == 0 && (r->in_flight >= in_flight_limit(handle) || !queue_next_piece(handle))) break;
    request *slot = nullptr;
    for (request &s : r->slots)
      if (s.state == SLOT_QUEUED) {
        slot = &s;
        break;
      }
    io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
    if (!sqe) break;
    prepare(handle, sqe, *slot);
    slot->state = SLOT_IN_FLIGHT;
    slot->ordinal = ++r->submitted;
    --r->queued;
    ++r->in_flight;
    --budget;
    any = true;
  }
  if (any) submit(handle);
}

// Ends the transfer once the kernel holds nothing of the buffer. A failed
// whole-file write stays busy with its error for the caller to retry or
// cancel, as on the stream, and starts over from the first byte.
bool settle(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->in_flight > 0 || r->queued > 0 || (!r->stopping && r->next < handle->len)) return false;
  handle->error = r->stopping ? r->failure : 0;
  // Every byte is now read or zero. Requests complete in any order, so a
  // failed read may have moved bytes beyond one it missed: only those
  // before it count, as the first bytes that hold the file's content.
  if (handle->state == STATE_READING) {
    handle->filled = handle->len;
    if (r->stopping && r->missed < handle->progress) handle->progress = r->missed;
  }
  if (r->stopping && handle->mode == NBIO_MODE_WRITE_WHOLE && handle->state != STATE_READING && !r->broken) {
    // Until then the progress counts what this try moved, as on the stream.
    r->retry = true;
    return false;
  }
  if (r->broken) drop_ring(r);
  return true;
}

// The handle's ring, set up at its first use, or a fresh one in a child of
// fork(); null where none can be had.
nbio_ring *own_ring(nbio_t *handle) {
  if (!handle->ring && !(handle->ring = static_cast<nbio_ring *>(std::calloc(1, sizeof(nbio_ring))))) return nullptr;
  nbio_ring *r = handle->ring;
  if (r->pid != 0 && !ring_is_ours(r)) {
    drop_ring(r);
    r->commit_pending = false;
  }
  if (r->pid == 0 && !set_up_ring(r)) return nullptr;
  return r;
}

// A mode-6 save moves its data on the stream calls, 64 KiB a step, and
// only its commit calls go to the ring: they are the calls that wait. Its
// ring is set up here, so that the first commit call only submits: setting
// one up took 60-100 us (a process's first, 400), which on top of the
// submit made that call the slowest of the save.
bool ring_begin(nbio_t *handle) {
  if (handle->atomic) {
    if (handle->state == STATE_WRITING) own_ring(handle);
    return false;
  }
  if (handle->len < min_ring_len || !handle->data) return false;
  nbio_ring *r = own_ring(handle);
  if (!r) return false;
  r->stopping = r->cancel_sent = r->retry = false;
  r->failure = 0;
  r->next = 0;
  r->missed = handle->len;
  r->in_flight = r->queued = r->submitted = 0;
  for (request &slot : r->slots) slot.state = SLOT_FREE;
  return true;
}

// A child of fork() stepping its copy of a busy handle must not reap the
// parent's completions: it leaves the ring to the parent and moves the whole
// transfer again on the stream calls.
bool restart_on_stream(nbio_t *handle) {
  drop_ring(handle->ring);
  handle->on_backend = false;
  handle->progress = 0;
  handle->error = 0;
  std::clearerr(handle->f);
  if (std::fseek(handle->f, 0, SEEK_SET) == 0) return false;
  handle->error = errno != 0 ? errno : EIO;
  return true;
}

bool ring_step(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (!ring_is_ours(r)) return restart_on_stream(handle);
  if (r->retry) {
    r->retry = r->stopping = r->cancel_sent = false;
    r->failure = 0;
    r->next = 0;
    handle->progress = 0;
  }
  reap(handle);
  if (r->stopping) send_cancel(handle);
  else fill(handle);
  return settle(handle);
}

void ring_cancel(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (!r) return;
  if (!ring_is_ours(r)) {
    drop_ring(r);
    r->commit_pending = false;
    return;
  }
  if (handle->on_backend) {
    stop(handle, 0);
    send_cancel(handle);
  }
  for (reap(handle); r->in_flight > 0; reap(handle)) wait_for_completion(handle);
  if (r->broken) drop_ring(r);
}

// Puts one commit call on the ring and gives its result at a later step.
// A commit call cannot be cancelled: a cancel waits for it.
int ring_commit(nbio_t *handle, nbio_detail::commit_call call) {
  nbio_ring *r = handle->ring;
  if (r && r->commit_pending) {
    if (!ring_is_ours(r)) {
      drop_ring(r);
      r->commit_pending = false;
      return nbio_detail::COMMIT_BY_CALLER;
    }
    reap(handle);
    return r->commit_pending ? nbio_detail::COMMIT_IN_FLIGHT : r->commit_result;
  }
  r = own_ring(handle);
  if (!r || (call == nbio_detail::COMMIT_RENAME && !r->has_rename)) return nbio_detail::COMMIT_BY_CALLER;
  io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
  if (!sqe) return nbio_detail::COMMIT_BY_CALLER;
  const nbio_atomic_names names = nbio_atomic_names_of(handle);
  switch (call) {
    case nbio_detail::COMMIT_START_WRITEBACK:
      io_uring_prep_sync_file_range(sqe, fileno(handle->f), 0, 0, SYNC_FILE_RANGE_WRITE);
      break;
    case nbio_detail::COMMIT_FDATASYNC: io_uring_prep_fsync(sqe, fileno(handle->f), IORING_FSYNC_DATASYNC); break;
    case nbio_detail::COMMIT_FSYNC: io_uring_prep_fsync(sqe, fileno(handle->f), 0); break;
    case nbio_detail::COMMIT_RENAME:
      io_uring_prep_renameat(sqe, names.dir_fd, names.temp, names.dir_fd, names.target, 0);
      break;
    case nbio_detail::COMMIT_SYNC_DIR: io_uring_prep_fsync(sqe, names.dir_fd, 0); break;
  }
  // A worker runs it, so the submit itself never waits for the device.
  io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data64(sqe, commit_tag);
  r->commit_pending = true;
  ++r->in_flight;
  submit(handle);
  if (r->broken) {
    r->commit_pending = false;
    drop_ring(r);
    return nbio_detail::COMMIT_BY_CALLER;
  }
  return nbio_detail::COMMIT_IN_FLIGHT;
}

void ring_release(nbio_t *handle) {
  if (!handle->ring) return;
  drop_ring(handle->ring);
  std::free(handle->ring);
  handle->ring = nullptr;
}

const nbio_detail::backend uring_backend = {ring_begin, ring_step, ring_cancel, ring_commit, ring_release};

}  // namespace

// The ring and its state come with the first transfer long enough for them.
extern "C" bool nbio_uring_attach(nbio_t *handle) {
  if (turned_off() || !kernel_allows_rings()) return false;
  handle->backend = &uring_backend;
  return true;
}
