// SPDX-License-Identifier: MIT
// The io_uring engine. A handle opened with NBIO_ASYNC keeps its stream for
// small transfers and gets a ring of its own for large ones: each call reaps
// what has completed and submits more, so no call waits for the device.

#include "nbio_pieces.hpp"

#include <liburing.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using nbio_detail::STATE_READING;

// Half the requests in flight may go in with one call: a loop that calls
// once per frame then keeps about 32 MiB moving per frame, and the call that
// submits them stays near 100 us.
constexpr unsigned max_submit_per_call = 32;
constexpr unsigned ring_entries = 2 * nbio_detail::max_requests;
constexpr __u64 cancel_tag = ~__u64{0};
constexpr __u64 commit_tag = ~__u64{1};

}  // namespace

struct nbio_ring {
  io_uring ring;
  pid_t pid;            // the process that set the ring up; 0 while there is none
  bool broken;          // the kernel refused a call: drain, then hand over to the workers
  int refusal;          // its errno
  bool cancel_sent;     // a cancel of everything in flight is on the ring
  bool has_rename;      // the kernel renames on the ring
  bool commit_pending;  // a commit call of a mode-6 save is on the ring
  int commit_result;    // its result once done: 0 or an errno
  nbio_detail::pieces p;  // its in_flight counts a cancel and a commit call too
};

namespace {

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

void complete(nbio_t *handle, __u64 tag, int res) {
  nbio_ring *r = handle->ring;
  if (tag == cancel_tag) {
    --r->p.in_flight;
    return;
  }
  if (tag == commit_tag) {
    --r->p.in_flight;
    r->commit_pending = false;
    r->commit_result = nbio_commit_error(res);
    return;
  }
  nbio_complete_piece(handle, r->p, static_cast<unsigned>(tag), res);
}

void reap(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  io_uring_cqe *cqe;
  while (r->p.in_flight > 0 && io_uring_peek_cqe(&r->ring, &cqe) == 0) {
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

void prepare(nbio_t *handle, io_uring_sqe *sqe, const nbio_detail::piece &slot) {
  char *at = static_cast<char *>(handle->data) + slot.offset;
  const int fd = fileno(handle->f);
  const auto len = static_cast<unsigned>(slot.len);
  if (handle->state == STATE_READING) io_uring_prep_read(sqe, fd, at, len, slot.offset);
  else io_uring_prep_write(sqe, fd, at, len, slot.offset);
  // Without IOSQE_ASYNC a read of cached data is copied inside the submit,
  // on the caller's time; with it a kernel worker copies it.
  io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data64(sqe, static_cast<__u64>(&slot - handle->ring->p.slots));
}

// Submits what is prepared; false when the kernel will not take from the
// queue (a seccomp filter installed after the ring was made, on this thread
// alone perhaps): then nothing prepared reached it, and the ring is broken.
bool submit(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  int got;
  while ((got = io_uring_submit(&r->ring)) == -EINTR) {
  }
  if (got >= 0 || got == -EAGAIN || got == -EBUSY) return true;
  r->broken = true;
  r->refusal = -got;
  return false;
}

void send_cancel(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->cancel_sent || r->p.in_flight == 0 || r->broken) return;
  io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
  if (!sqe) return;
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_ANY);
  io_uring_sqe_set_data64(sqe, cancel_tag);
  r->cancel_sent = true;
  ++r->p.in_flight;
  if (!submit(handle)) --r->p.in_flight;
}

void fill(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  nbio_detail::piece *batch[max_submit_per_call];
  unsigned count = 0;
  while (count < max_submit_per_call && io_uring_sq_space_left(&r->ring) > 0) {
    // A slot is taken only once a submission entry is had for it.
    nbio_detail::piece *slot = nbio_next_piece(handle, r->p);
    if (!slot) break;
    prepare(handle, io_uring_get_sqe(&r->ring), *slot);
    batch[count++] = slot;
  }
  if (count == 0 || submit(handle)) return;
  // None of them reached the kernel: they wait for the workers.
  for (unsigned i = 0; i < count; ++i) {
    batch[i]->state = nbio_detail::PIECE_QUEUED;
    --r->p.in_flight;
    ++r->p.queued;
    --r->p.submitted;
  }
}

// Once the broken ring holds nothing of the transfer, the workers move the
// rest; where they cannot be had, the transfer ends with the kernel's
// refusal.
bool hand_over(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->p.in_flight > 0) return false;
  if (!r->p.stopping && nbio_workers_continue(handle, &r->p)) {
    handle->on_workers = true;
    drop_ring(r);
    return false;
  }
  nbio_stop_pieces(handle, r->p, r->refusal);
  return true;
}

bool settle(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (!nbio_settle_pieces(handle, r->p, !r->broken)) return false;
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

// Starts the transfer on the handle's ring; where it is too short for one,
// or no ring can be had (descriptors or memory short), on the workers; false
// leaves it to the stream calls. A mode-6 save that moves no data here still
// gets its ring, so that the first commit call only submits: setting one up
// took 60-100 us (a process's first, 400), which on top of the submit made
// that call the slowest of the save.
bool start(nbio_t *handle) {
  nbio_ring *r = nullptr;
  if (nbio_wants_ring(handle) && (r = own_ring(handle))) {
    r->cancel_sent = false;
    nbio_start_pieces(handle, r->p);
    return true;
  }
  if (nbio_workers_take(handle)) {
    handle->on_workers = true;
    return true;
  }
  if (handle->atomic) own_ring(handle);
  return false;
}

bool ring_begin(nbio_t *handle) {
  handle->on_workers = false;
  return start(handle);
}

// A child of fork() stepping its copy of a busy handle must not reap the
// parent's completions: it leaves the ring to the parent and moves the whole
// transfer again on an engine of its own.
bool restart_in_child(nbio_t *handle) {
  drop_ring(handle->ring);
  handle->ring->commit_pending = false;
  handle->progress = 0;
  handle->error = 0;
  return start(handle) ? false : nbio_restart_on_stream(handle);
}

bool ring_step(nbio_t *handle) {
  if (handle->on_workers) return nbio_workers_calls()->step(handle);
  nbio_ring *r = handle->ring;
  if (!ring_is_ours(r)) return restart_in_child(handle);
  if (r->p.retry) r->cancel_sent = false;
  nbio_restart_if_retrying(handle, r->p);
  reap(handle);
  if (r->broken && hand_over(handle)) return settle(handle);
  if (r->broken) return false;
  if (r->p.stopping) send_cancel(handle);
  else fill(handle);
  if (r->broken) return false;
  return settle(handle);
}

void ring_cancel(nbio_t *handle) {
  if (handle->on_workers) {
    nbio_workers_calls()->cancel(handle);
    return;
  }
  nbio_ring *r = handle->ring;
  if (!r) return;
  if (!ring_is_ours(r)) {
    drop_ring(r);
    r->commit_pending = false;
    return;
  }
  if (handle->on_backend) {
    nbio_stop_pieces(handle, r->p, 0);
    send_cancel(handle);
  }
  for (reap(handle); r->p.in_flight > 0; reap(handle)) wait_for_completion(handle);
  if (r->broken) drop_ring(r);
}

// Puts one commit call on the ring and gives its result at a later step.
// A commit call cannot be cancelled: a cancel waits for it.
// A commit call the ring cannot take goes to the workers, or is made in
// place where they cannot be had.
int commit_elsewhere(nbio_t *handle, nbio_detail::commit_call call) {
  if (!nbio_workers_continue(handle, nullptr)) return nbio_detail::COMMIT_BY_CALLER;
  handle->on_workers = true;
  return nbio_workers_calls()->commit(handle, call);
}

int ring_commit(nbio_t *handle, nbio_detail::commit_call call) {
  if (handle->on_workers) return nbio_workers_calls()->commit(handle, call);
  if (nbio_detail::is_temp_file_call(call)) return commit_elsewhere(handle, call);
  nbio_ring *r = handle->ring;
  if (r && r->commit_pending) {
    if (!ring_is_ours(r)) {
      drop_ring(r);
      r->commit_pending = false;
      return commit_elsewhere(handle, call);
    }
    reap(handle);
    return r->commit_pending ? nbio_detail::COMMIT_IN_FLIGHT : r->commit_result;
  }
  r = own_ring(handle);
  if (!r || (call == nbio_detail::COMMIT_RENAME && !r->has_rename)) return commit_elsewhere(handle, call);
  io_uring_sqe *sqe = io_uring_get_sqe(&r->ring);
  if (!sqe) return commit_elsewhere(handle, call);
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
  ++r->p.in_flight;
  if (submit(handle)) return nbio_detail::COMMIT_IN_FLIGHT;
  r->commit_pending = false;
  --r->p.in_flight;
  drop_ring(r);
  return commit_elsewhere(handle, call);
}

void ring_release(nbio_t *handle) {
  nbio_workers_calls()->release(handle);
  if (!handle->ring) return;
  drop_ring(handle->ring);
  std::free(handle->ring);
  handle->ring = nullptr;
}

void ring_wait(nbio_t *handle, unsigned timeout_ms) {
  if (handle->on_workers) {
    nbio_workers_calls()->wait(handle, timeout_ms);
    return;
  }
  nbio_ring *r = handle->ring;
  if (!r || !ring_is_ours(r) || r->broken || r->p.in_flight == 0) return;
  io_uring_cqe *cqe;
  __kernel_timespec until{static_cast<long long>(timeout_ms / 1000), static_cast<long long>(timeout_ms % 1000) * 1000000};
  io_uring_wait_cqe_timeout(&r->ring, &cqe, &until);
}

const nbio_detail::backend uring_backend = {ring_begin,  ring_step,    ring_cancel,
                                            ring_commit, ring_release, ring_wait};

}  // namespace

// The ring and its state come with the first transfer long enough for them,
// the workers with the first that is not.
extern "C" bool nbio_uring_attach(nbio_t *handle) {
  if (!kernel_allows_rings()) return false;
  handle->backend = &uring_backend;
  return true;
}
