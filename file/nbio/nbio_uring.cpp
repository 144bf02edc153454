// SPDX-License-Identifier: MIT
// The io_uring engine. Every handle of the process opened with NBIO_ASYNC
// submits to one ring, asked for at the process's first asynchronous open
// and set up by the engine's own thread: a call on any handle reaps what
// the ring has answered for every handle, files each answer with the
// handle it belongs to, credits its own handle's and submits more. No call
// waits for the device, and N handles in flight hold their N files'
// descriptors and the ring's one.
//
// The caller's threads never submit. A request submitted from a thread ties
// its fate to that thread: the kernel runs the request's completion on it,
// interrupting the thread's own blocking calls with EINTR; its answer is
// EFAULT once the thread has exited; the kernel's workers for it cannot be
// made while a signal storm hits the thread; and a file system that cannot
// read without blocking (FUSE) makes the submit itself wait for the device.
// So the handles' calls stage requests, and one thread of the engine, which
// blocks every signal and lives as long as the process, submits them: the
// round of calls of many handles costs one kernel entry.
//
// One lock guards the staged requests, the completion queue and the answers
// filed for each handle. Only the submitting thread touches the submission
// queue, and it holds no lock across io_uring_enter; waits are made without
// it too.
//
// A handle's requests live in its state, which the handle owns: a handle is
// never freed while busy, and it stays busy until the kernel has answered
// every request it made, a cancel's included, so no answer reaches a freed
// handle.

#include "nbio_os.hpp"
#include "nbio_pieces.hpp"
#include "nbio_threads.hpp"

#include <liburing.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using nbio_detail::locked;
using nbio_detail::max_requests;
using nbio_detail::STATE_READING;

// All of a handle's requests in flight may go in with one call: a loop
// that calls once per frame then keeps 64 MiB of reads moving per frame and
// loaded 256 MiB in 8 frames, where 32 a call took 10.
constexpr unsigned max_submit_per_call = max_requests;
constexpr unsigned sq_entries = 256;
constexpr unsigned cq_entries = 4096;
// Requests in flight for the whole process. Beyond it a handle submits only
// while it has none in flight, so that every handle moves and one handle's
// burst does not fill the kernel's queues for the others; and the hard cap,
// a cancel for each request counted, keeps the completion queue from
// overflowing.
constexpr unsigned shared_cap = 4 * max_requests;
constexpr unsigned hard_cap = cq_entries / 2;
// Short reads of cached bytes are made in the call itself, this many bytes a
// call at most.
constexpr size_t inline_read_most = 64 * 1024;

enum request_kind : uint8_t { PIECE_REQUEST, CANCEL_REQUEST, OPEN_REQUEST, CLOSE_REQUEST, WRITEBACK_REQUEST };

// What a deferred open asks of the ring: OPENAT by the name, then STATX of
// the descriptor it gave.
enum open_step : uint8_t { OPEN_NONE, OPEN_OPENAT, OPEN_STATX };

// What the engine gives a request the kernel refused to take: a piece so
// answered is submitted again (by then on the workers), as is an open.
constexpr int NOT_SUBMITTED = -ECANCELED;

}  // namespace

struct nbio_ring;

namespace {

// What the ring's answer finds again: its user data is the request's address.
struct request {
  nbio_ring *owner;
  request *next;  // in the owner's list of answered requests
  int result;
  request_kind kind;
};

}  // namespace

// One handle's requests on the process's ring.
struct nbio_ring {
  nbio_detail::pieces p;  // its in_flight counts the open and the cancels too
  request requests[max_requests];
  // A piece that starts its own writeback links it after its write, and is
  // credited once both have answered, with the write's result: its slot,
  // the descriptor and the request stay the piece's until the kernel is
  // done with both.
  request writebacks[max_requests];
  bool linked[max_requests];
  bool half_answered[max_requests];
  int write_result[max_requests];
  request cancel;  // every cancel the handle sends is answered here
  unsigned generation;  // of the process whose ring its requests went to
  bool broken;          // the kernel refused the ring a submit: drain, then hand over to the workers
  int refusal;          // its errno
  bool no_cached_reads;  // the file system cannot tell cached bytes: every read goes to a kernel worker
  bool blocking;         // the descriptor was made blocking for this transfer's requests
  bool cancel_sent;
  // A deferred open made on the ring, each step answered at a later call.
  request open;
  open_step open_next;  // the step the open's request makes, or makes next
  bool open_pending;
  int open_result;      // the kernel's answer: a descriptor, 0, or -errno
  int open_fd;          // OPENAT's descriptor until the handle takes it, else -1
  struct statx measured;
  // Guarded by the engine's lock:
  request *answered;
  unsigned cancels_answered;
  bool filed;  // answers or cancels are filed above; also read without the lock, as a hint
  // The handle was freed while the open ran: the state is the engine's,
  // which closes what was opened and frees the state and the name.
  bool orphaned;
  char *orphan_name;
};

namespace {

// Constant-initialised, so that a transfer begun before main (a static
// object's constructor) finds it as it left it, whatever the order of
// initialisation.
struct engine {
  nbio_detail::lock guard;
  nbio_detail::condition staging;  // requests were staged for the submitting thread
  nbio_detail::condition up_now;   // the submitting thread runs its loop
  io_uring ring{};
  bool starting = false;      // the submitting thread was started: it sets the ring up
  bool up = false;            // the ring is set up; its fields below are known
  bool submitter_up = false;  // the thread has set the ring up, or failed to
  bool failed = false;        // no ring could be had: new handles go to the workers
  bool has_open = false;     // deferred opens are made on the ring
  bool has_ext_arg = false;  // a wait can carry its own timeout
  int refusal = 0;           // once the kernel refused a submit: nothing more goes in
  unsigned in_flight = 0;    // requests staged or held by the kernel, every handle's, cancels too
  unsigned cancels = 0;      // of those, cancels
  unsigned staged = 0;
  unsigned orphans = 0;      // freed handles' opens still running
  io_uring_sqe staged_requests[sq_entries]{};
};

constinit engine the_ring;

// The answer of a close the engine makes for itself, which no handle awaits.
constinit request engine_close{nullptr, nullptr, 0, CLOSE_REQUEST};

// Set once this process's submitting thread is started, so that a begin
// after that takes no lock; a child of fork() clears it.
std::atomic<bool> ring_ready{false};
// Set once the ring is set up, so that a call can look at its completion
// queue without the lock; a child of fork() clears it.
std::atomic<bool> ring_mapped{false};

// Files what the kernel answered (or would have) for one of `owner`'s
// requests. Called with the lock held.
void file_with(nbio_ring *owner, request *answered) {
  if (answered->kind == CANCEL_REQUEST) {
    --the_ring.cancels;
    ++owner->cancels_answered;
  } else {
    answered->next = owner->answered;
    owner->answered = answered;
  }
  std::atomic_ref<bool>(owner->filed).store(true, std::memory_order_release);
}

// io_uring_setup with no entries is refused with EINVAL once the kernel has
// checked that this process may make rings at all, and with ENOSYS or EPERM
// (seccomp, kernel.io_uring_disabled) before; no ring is made either way.
// The answer is kept for the process, and forgotten in a child of fork(),
// which asks again: a filter it installs applies to it alone.
enum : int { UNASKED, ALLOWED, REFUSED };
std::atomic<int> rings_allowed{UNASKED};

bool kernel_allows_rings() {
  const int known = rings_allowed.load(std::memory_order_relaxed);
  if (known != UNASKED) return known == ALLOWED;
  io_uring_params params{};
  const int saved = errno;
  const bool allowed = syscall(__NR_io_uring_setup, 0, &params) < 0 && errno == EINVAL;
  errno = saved;
  rings_allowed.store(allowed ? ALLOWED : REFUSED, std::memory_order_relaxed);
  return allowed;
}

// The fork handlers hold the lock across fork(), so the child's copy of the
// ring is one no thread was changing. The child unmaps and closes its view
// of the parent's ring at once, which leaves the parent's ring, and what it
// has in flight, alone; it sets up a ring of its own when one of its
// handles needs it. A fork() while the submitting thread is still being set
// up could leave the child with a lock that thread's C library or sanitizer
// runtime held, so fork() waits for the thread to set the ring up and run
// its loop (no nbio call waits for that).
void before_fork() {
  acquire(the_ring.guard);
  while (the_ring.starting && !the_ring.submitter_up) wait(the_ring.up_now, the_ring.guard);
}

void after_fork_in_parent() { release(the_ring.guard); }

void after_fork_in_child() {
  if (the_ring.up) io_uring_queue_exit(&the_ring.ring);
  the_ring = engine();
  ring_ready.store(false, std::memory_order_relaxed);
  ring_mapped.store(false, std::memory_order_relaxed);
  rings_allowed.store(UNASKED, std::memory_order_relaxed);
}

bool fork_handlers_set = false;

void set_fork_handlers() {
  fork_handlers_set = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}

io_uring_sqe *stage();

// Closes a descriptor the ring opened that no handle keeps. A kernel worker
// closes it where closing waits for the file system (FUSE's flush); it is
// closed in place only where the ring takes nothing more. Called with the
// lock held.
void close_on_ring(int fd) {
  io_uring_sqe *sqe = the_ring.refusal == 0 ? stage() : nullptr;
  if (!sqe) {
    close(fd);
    return;
  }
  io_uring_prep_close(sqe, fd);
  io_uring_sqe_set_data(sqe, &engine_close);
  wake_one(the_ring.staging);
}

// The answer to the open of a freed handle. Called with the lock held.
void drop_orphan(nbio_ring *r, int result) {
  const int fd = r->open_next == OPEN_OPENAT ? result : r->open_fd;
  if (fd >= 0) close_on_ring(fd);
  std::free(r->orphan_name);
  std::free(r);
  --the_ring.orphans;
}

// Answers a request the kernel will never take as the kernel would have
// answered a cancelled one. Called with the lock held.
void answer_unsubmitted(const io_uring_sqe &sqe) {
  auto *unsent = reinterpret_cast<request *>(static_cast<uintptr_t>(sqe.user_data));
  if (!unsent) return;
  --the_ring.in_flight;
  nbio_ring *owner = unsent->owner;
  if (!owner) {
    close(sqe.fd);
    return;
  }
  if (owner->orphaned) {
    drop_orphan(owner, NOT_SUBMITTED);
    return;
  }
  unsent->result = NOT_SUBMITTED;
  file_with(owner, unsent);
}

// The kernel refused the submitting thread (a seccomp filter on every
// thread): what it has not taken is answered here, and every handle moves
// what it has left to the workers. Called with the lock held.
void refuse_everything(int error) {
  the_ring.refusal = error;
  for (unsigned i = 0; i < the_ring.staged; ++i) answer_unsubmitted(the_ring.staged_requests[i]);
  the_ring.staged = 0;
  if (!the_ring.up) return;
  const unsigned mask = *the_ring.ring.sq.kring_mask;
  const unsigned tail = the_ring.ring.sq.sqe_tail;
  for (unsigned left = io_uring_sq_ready(&the_ring.ring); left > 0; --left) {
    io_uring_sqe &sqe = the_ring.ring.sq.sqes[(tail - left) & mask];
    answer_unsubmitted(sqe);
    io_uring_prep_nop(&sqe);
    io_uring_sqe_set_data64(&sqe, 0);
  }
}

// Moves the staged requests into the submission queue. Called with the
// lock held, on the submitting thread alone.
void queue_staged() {
  unsigned moved = 0;
  while (moved < the_ring.staged) {
    io_uring_sqe *sqe = io_uring_get_sqe(&the_ring.ring);
    if (!sqe) break;
    *sqe = the_ring.staged_requests[moved++];
  }
  the_ring.staged -= moved;
  for (unsigned i = 0; i < the_ring.staged; ++i) the_ring.staged_requests[i] = the_ring.staged_requests[moved + i];
}

bool set_up_ring();
void route_answers();

// The submitting thread. It sets the ring up first: that took 150-600 us,
// which the first asynchronous open no longer waits for; what is staged
// meanwhile waits for its first look. A completion the kernel hands it to
// run interrupts its waits; it runs on the way out of the wait, which then
// simply looks for work again.
void submit_staged() {
  const bool made = set_up_ring();
  const int error = errno != 0 ? errno : ENOMEM;
  acquire(the_ring.guard);
  the_ring.up = made;
  ring_mapped.store(made, std::memory_order_release);
  the_ring.submitter_up = true;
  wake_all(the_ring.up_now);
  if (!made) {
    // The handles staged for a ring that never came move to the workers,
    // and later ones go there at once.
    the_ring.failed = true;
    ring_ready.store(false, std::memory_order_relaxed);
    refuse_everything(error);
    release(the_ring.guard);
    return;
  }
  for (;;) {
    while (the_ring.refusal != 0 || (the_ring.staged == 0 && io_uring_sq_ready(&the_ring.ring) == 0)) {
      if (the_ring.orphans == 0) {
        wait(the_ring.staging, the_ring.guard);
        continue;
      }
      // The answer to a freed handle's open reaches no call of a handle
      // where no other handle is stepped: this thread looks for it.
      wait_briefly(the_ring.staging, the_ring.guard, 1000);
      route_answers();
    }
    queue_staged();
    release(the_ring.guard);
    int got;
    while ((got = io_uring_submit(&the_ring.ring)) == -EINTR) {
    }
    // Short of memory, or of room for answers: the kernel takes them later.
    if (got == -EAGAIN || got == -EBUSY) {
      const timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
    acquire(the_ring.guard);
    if (got < 0 && got != -EAGAIN && got != -EBUSY) refuse_everything(-got);
  }
}

// More kernel workers than cores only take the cores from the caller's own
// threads: with one per request in flight, a 256 MiB load in a tight loop
// had calls of 2-3 ms, preempted, where a cap at the core count left its
// longest call at 0.05 ms and the load a little faster. Kernels before
// 5.15 have no such cap, and keep their own.
void cap_kernel_workers() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores <= 0) return;
  unsigned limits[2] = {static_cast<unsigned>(cores), 0};
  io_uring_register_iowq_max_workers(&the_ring.ring, limits);
}

// Called on the submitting thread, without the lock: no other thread looks
// at the ring or the fields set here before `up` is set under the lock.
// False with errno set.
bool set_up_ring() {
  io_uring_params params{};
  params.flags = IORING_SETUP_CQSIZE;
  params.cq_entries = cq_entries;
  const int made = io_uring_queue_init_params(sq_entries, &the_ring.ring, &params);
  if (made != 0) {
    errno = -made;
    return false;
  }
  io_uring_probe *probe = io_uring_get_probe_ring(&the_ring.ring);
  const bool has_ops = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                       io_uring_opcode_supported(probe, IORING_OP_WRITE) &&
                       io_uring_opcode_supported(probe, IORING_OP_SYNC_FILE_RANGE) &&
                       io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
  the_ring.has_open = probe && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                      io_uring_opcode_supported(probe, IORING_OP_STATX) &&
                      io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  io_uring_free_probe(probe);
  if (!has_ops) {
    io_uring_queue_exit(&the_ring.ring);
    the_ring.ring = io_uring{};
    errno = ENOSYS;
    return false;
  }
  the_ring.has_ext_arg = (params.features & IORING_FEAT_EXT_ARG) != 0;
  cap_kernel_workers();
  return true;
}

// The process's ring, asked for at its first need: true once the
// submitting thread that sets it up has started, false where that thread
// cannot be had or the ring could not be set up (descriptors or memory
// short, a kernel without the operations).
bool ring_up() {
  if (ring_ready.load(std::memory_order_relaxed)) return true;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, set_fork_handlers);
  if (!fork_handlers_set) return false;
  nbio_watch_forks();
  locked hold(the_ring.guard);
  if (the_ring.failed) return false;
  if (!the_ring.starting) {
    // Off this core: the caller that opened may poll here in a tight loop,
    // and nothing of the open waits for the thread to run.
    if (!nbio_detail::start_thread<submit_staged, true>()) return false;
    the_ring.starting = true;
  }
  ring_ready.store(true, std::memory_order_relaxed);
  return true;
}

// Files every answer the ring holds with the handle it belongs to. Called
// with the lock held; a child of fork() may have no ring yet.
void route_answers() {
  if (!the_ring.up) return;
  io_uring_cqe *cqes[64];
  unsigned got;
  while ((got = io_uring_peek_batch_cqe(&the_ring.ring, cqes, 64)) > 0) {
    for (unsigned i = 0; i < got; ++i) {
      auto *answered = static_cast<request *>(io_uring_cqe_get_data(cqes[i]));
      // A request answered when the kernel refused it, made a no-op.
      if (!answered) continue;
      --the_ring.in_flight;
      nbio_ring *owner = answered->owner;
      if (!owner) continue;
      if (owner->orphaned) {
        drop_orphan(owner, cqes[i]->res);
        continue;
      }
      answered->result = cqes[i]->res;
      file_with(owner, answered);
    }
    io_uring_cq_advance(&the_ring.ring, got);
  }
}

// A request for the submitting thread, or null where no more can be staged
// now. Called with the lock held.
io_uring_sqe *stage() {
  if (the_ring.staged == sq_entries) return nullptr;
  io_uring_sqe *sqe = &the_ring.staged_requests[the_ring.staged++];
  *sqe = {};
  ++the_ring.in_flight;
  return sqe;
}

// True when the kernel refused the ring, which then takes nothing more: the
// handle moves to the workers once its requests are answered. Called with
// the lock held.
bool refused(nbio_ring *r) {
  if (the_ring.refusal == 0) return false;
  r->broken = true;
  r->refusal = the_ring.refusal;
  return true;
}

// The two answers of a linked piece come in either order, and the
// writeback's is advice: its result does not matter.
void credit_piece(nbio_t *handle, const request *answered) {
  nbio_ring *r = handle->ring;
  const bool writeback = answered->kind == WRITEBACK_REQUEST;
  const auto index = static_cast<unsigned>(writeback ? answered - r->writebacks : answered - r->requests);
  if (r->linked[index] && !r->half_answered[index]) {
    r->half_answered[index] = true;
    if (!writeback) r->write_result[index] = answered->result;
    return;
  }
  nbio_complete_piece(handle, r->p, index, writeback ? r->write_result[index] : answered->result);
}

void credit(nbio_t *handle, request *answered, unsigned cancels) {
  nbio_ring *r = handle->ring;
  r->p.in_flight -= cancels;
  for (; answered; answered = answered->next) {
    if (answered->kind == PIECE_REQUEST || answered->kind == WRITEBACK_REQUEST) {
      credit_piece(handle, answered);
    } else if (answered->kind == OPEN_REQUEST) {
      --r->p.in_flight;
      r->open_pending = false;
      r->open_result = answered->result;
      if (r->open_next == OPEN_OPENAT && answered->result >= 0) r->open_fd = answered->result;
    }
  }
}

// True when no answer can be waiting for the handle: none is filed for it
// and the completion queue is empty. Read without the lock: a caller that
// polls in a tight loop would otherwise hold it at every call, from the
// submitting thread and from other handles' calls.
bool nothing_to_reap(nbio_ring *r) {
  if (std::atomic_ref<bool>(r->filed).load(std::memory_order_acquire)) return false;
  if (!ring_mapped.load(std::memory_order_acquire)) return true;
  const unsigned tail = __atomic_load_n(the_ring.ring.cq.ktail, __ATOMIC_ACQUIRE);
  return tail == __atomic_load_n(the_ring.ring.cq.khead, __ATOMIC_RELAXED);
}

void reap(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (nothing_to_reap(r)) return;
  request *answered;
  unsigned cancels;
  {
    locked hold(the_ring.guard);
    route_answers();
    answered = r->answered;
    cancels = r->cancels_answered;
    r->answered = nullptr;
    r->cancels_answered = 0;
    std::atomic_ref<bool>(r->filed).store(false, std::memory_order_relaxed);
  }
  credit(handle, answered, cancels);
}

// Sleeps until the ring has an answer, for at most `ns`. Another thread may
// take the answer first: the sleep is short, so a waiter that missed one
// looks again soon. A thread the kernel refuses io_uring_enter sleeps
// plainly.
void sleep_for_answer(long ns, int ring_fd) {
  if (ring_fd >= 0) {
    __kernel_timespec until{0, ns};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<uintptr_t>(&until);
    const int saved = errno;
    const long got = syscall(__NR_io_uring_enter, ring_fd, 0, 1,
                             IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg);
    const bool slept = got >= 0 || errno == ETIME || errno == EINTR;
    errno = saved;
    if (slept) return;
  }
  const timespec pause{0, 100000};
  nanosleep(&pause, nullptr);
}

long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000000000L + t.tv_nsec;
}

bool may_submit(unsigned own);

// True when the transfer has pieces it has not handed out.
bool wants_to_submit(const nbio_t *handle) {
  const nbio_detail::pieces &p = handle->ring->p;
  return !p.stopping && (p.queued > 0 || p.next < handle->len);
}

// Returns once one of the handle's requests is answered (credited at its
// next step), when it has none in flight and may submit, or after `ms`.
void await_answer(nbio_t *handle, unsigned ms) {
  nbio_ring *r = handle->ring;
  const long until = now_ns() + static_cast<long>(ms) * 1000000L;
  for (;;) {
    int ring_fd;
    {
      locked hold(the_ring.guard);
      // A ring still being set up, or one whose waits cannot carry a
      // timeout: a plain sleep.
      ring_fd = the_ring.up && the_ring.has_ext_arg ? the_ring.ring.ring_fd : -1;
      route_answers();
      if (r->answered || r->cancels_answered > 0) return;
      // A handle the cap holds back waits for another handle's answer.
      if (r->p.in_flight == 0 && (!wants_to_submit(handle) || may_submit(0))) return;
    }
    const long left = until - now_ns();
    if (left <= 0) return;
    sleep_for_answer(left < 1000000L ? left : 1000000L, ring_fd);
  }
}

// True while the process's cap lets a handle with `own` requests in flight
// put one more piece or open step in. Cancels are counted apart: there is
// at most one for each piece, so together they never overflow the
// completion queue.
bool may_submit(unsigned own) {
  const unsigned requests = the_ring.in_flight - the_ring.cancels;
  return requests < hard_cap && (requests < shared_cap || own == 0);
}

// `tried`: a short read the page cache could not serve at once, which the
// kernel reads without a worker of its own, on the submitting thread's time.
void prepare(nbio_t *handle, io_uring_sqe *sqe, const nbio_detail::piece &slot, bool tried) {
  nbio_ring *r = handle->ring;
  char *at = static_cast<char *>(handle->data) + slot.offset;
  const int fd = nbio_descriptor_of(handle);
  const auto len = static_cast<unsigned>(slot.len);
  const auto index = static_cast<size_t>(&slot - r->p.slots);
  if (handle->state == STATE_READING) io_uring_prep_read(sqe, fd, at, len, slot.offset);
  else io_uring_prep_write(sqe, fd, at, len, slot.offset);
  // Without IOSQE_ASYNC a read of cached data is copied inside the submit;
  // with it a kernel worker copies it.
  if (!tried) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data(sqe, &r->requests[index]);
  r->linked[index] = false;
  if (!nbio_piece_starts_writeback(handle)) return;
  // Staged right behind the write; a failed or short write cancels it.
  io_uring_sqe *writeback = stage();
  if (!writeback) return;
  io_uring_sqe_set_flags(sqe, sqe->flags | IOSQE_IO_LINK);
  io_uring_prep_sync_file_range(writeback, fd, len, slot.offset, SYNC_FILE_RANGE_WRITE);
  io_uring_sqe_set_flags(writeback, IOSQE_ASYNC);
  io_uring_sqe_set_data(writeback, &r->writebacks[index]);
  r->linked[index] = true;
  r->half_answered[index] = false;
}

// Puts a piece taken for the ring back in the queue.
void untake(nbio_ring *r, nbio_detail::piece *slot) {
  slot->state = nbio_detail::PIECE_QUEUED;
  --r->p.in_flight;
  ++r->p.queued;
  --r->p.submitted;
}

// Reads short pieces whose bytes the page cache holds in the call itself,
// without the lock: a request and its answer through the ring cost several
// times a warm 4 KiB copy. The bytes read so are bounded per call, so the
// call stays short. Gives the pieces taken that the ring must read, `tried`
// (not cached) ones first.
unsigned read_cached(nbio_t *handle, nbio_detail::piece **taken, unsigned *tried) {
  nbio_ring *r = handle->ring;
  unsigned count = 0;
  size_t read_now = 0;
  *tried = 0;
  while (handle->state == STATE_READING && !r->no_cached_reads && count < max_submit_per_call) {
    nbio_detail::piece *slot = nbio_next_piece(handle, r->p);
    if (!slot) break;
    if (read_now + slot->len > inline_read_most) {
      taken[count++] = slot;
      break;
    }
    read_now += slot->len;
    const int got = nbio_os_read_if_cached(nbio_descriptor_of(handle), static_cast<char *>(handle->data) + slot->offset,
                                           slot->len, slot->offset);
    if (got >= 0) {
      nbio_complete_piece(handle, r->p, static_cast<unsigned>(slot - r->p.slots), got);
      continue;
    }
    taken[count++] = slot;
    // Such a file system (FUSE) would also make the kernel's own read
    // without a worker wait for the device: every read goes to a worker.
    if (got == -EOPNOTSUPP) {
      r->no_cached_reads = true;
      break;
    }
    *tried = count;
  }
  return count;
}

void fill(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  nbio_detail::piece *slots[max_submit_per_call];
  unsigned tried;
  const unsigned taken = read_cached(handle, slots, &tried);
  // A regular file is opened with O_NONBLOCK left on, which no read or
  // write of it heeds but the ring's: it answers -EAGAIN where it would
  // wait. Cleared here, where a transfer first needs the kernel, it costs
  // nothing to a file read whole in the call.
  if (!r->blocking && (taken > 0 || wants_to_submit(handle)))
    r->blocking = fcntl(nbio_descriptor_of(handle), F_SETFL, 0) == 0;
  unsigned count = 0;
  locked hold(the_ring.guard);
  if (!refused(r)) {
    // The pieces taken above count as in flight, though none is yet.
    while (count < max_submit_per_call && may_submit(r->p.in_flight - (count < taken ? taken - count : 0))) {
      // A slot is taken only once a request is had for it.
      nbio_detail::piece *slot = count < taken ? slots[count] : nbio_next_piece(handle, r->p);
      if (!slot) break;
      io_uring_sqe *sqe = stage();
      if (!sqe) {
        if (count >= taken) untake(r, slot);
        break;
      }
      prepare(handle, sqe, *slot, count < tried);
      ++count;
    }
  }
  for (unsigned i = count; i < taken; ++i) untake(r, slots[i]);
  if (count > 0) wake_one(the_ring.staging);
}

// Asks the kernel to drop each of the handle's requests it still holds; a
// request it has already answered answers the cancel with ENOENT.
// A request the engine could not stage a cancel for is simply awaited.
void send_cancels(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->cancel_sent || r->broken) return;
  unsigned count = 0;
  locked hold(the_ring.guard);
  r->cancel_sent = true;
  if (refused(r)) return;
  for (unsigned i = 0; i < max_requests; ++i) {
    if (r->p.slots[i].state != nbio_detail::PIECE_IN_FLIGHT) continue;
    io_uring_sqe *sqe = stage();
    if (!sqe) break;
    io_uring_prep_cancel(sqe, &r->requests[i], 0);
    io_uring_sqe_set_data(sqe, &r->cancel);
    ++count;
  }
  the_ring.cancels += count;
  r->p.in_flight += count;
  if (count > 0) wake_one(the_ring.staging);
}

// Once the broken handle's requests are all answered, the workers move the
// rest; where they cannot be had, the transfer ends with the kernel's
// refusal.
bool hand_over(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->p.in_flight > 0) return false;
  if (!r->p.stopping && nbio_workers_continue(handle, &r->p)) {
    handle->on_workers = true;
    return false;
  }
  nbio_stop_pieces(handle, r->p, r->refusal);
  return true;
}

bool settle(nbio_t *handle) { return nbio_settle_pieces(handle, handle->ring->p, !handle->ring->broken); }

bool of_this_process(const nbio_ring *r) { return r->generation == nbio_fork_generation(); }

// Forgets the requests of a handle a child of fork() inherited: they are
// the parent's ring's.
void forget_inherited(nbio_ring *r) {
  r->answered = nullptr;
  r->cancels_answered = 0;
  r->filed = false;
  r->p.in_flight = 0;
  r->generation = nbio_fork_generation();
}

// Starts the transfer on the ring, or on the workers where no ring can be
// had; false leaves it to the stream calls.
bool start(nbio_t *handle) {
  handle->on_workers = false;
  if (!nbio_wants_engine(handle)) return false;
  nbio_ring *r = handle->ring;
  if (ring_up()) {
    r->generation = nbio_fork_generation();
    r->broken = false;
    r->cancel_sent = false;
    r->blocking = false;
    nbio_start_pieces(handle, r->p);
    return true;
  }
  if (!nbio_workers_take(handle)) return false;
  handle->on_workers = true;
  return true;
}

bool ring_begin(nbio_t *handle) { return start(handle); }

// A child of fork() stepping its copy of a busy handle must not reap the
// parent's answers: it moves the whole transfer again on its own engine.
bool restart_in_child(nbio_t *handle) {
  forget_inherited(handle->ring);
  handle->progress = 0;
  handle->error = 0;
  return start(handle) ? false : nbio_restart_on_stream(handle);
}

bool ring_step(nbio_t *handle) {
  if (handle->on_workers) return nbio_workers_calls()->step(handle);
  nbio_ring *r = handle->ring;
  if (!of_this_process(r)) return restart_in_child(handle);
  if (r->p.retry) r->cancel_sent = false;
  nbio_restart_if_retrying(handle, r->p);
  reap(handle);
  if (r->broken && hand_over(handle)) return settle(handle);
  if (r->broken) return false;
  if (r->p.stopping) send_cancels(handle);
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
  if (!of_this_process(r)) {
    forget_inherited(r);
    return;
  }
  reap(handle);
  if (handle->on_backend) {
    nbio_stop_pieces(handle, r->p, 0);
    send_cancels(handle);
  }
  for (reap(handle); r->p.in_flight > 0; reap(handle)) await_answer(handle, 1);
}

// A commit call the ring cannot take goes to the workers, or is made in
// place where they cannot be had.
int commit_elsewhere(nbio_t *handle, nbio_detail::commit_call call) {
  if (!nbio_workers_continue(handle, nullptr)) return nbio_detail::COMMIT_BY_CALLER;
  handle->on_workers = true;
  return nbio_workers_calls()->commit(handle, call);
}

enum staging : uint8_t { STAGED, NOT_NOW, NEVER };

// ---------------------------------------------------------------------------
// A deferred open of modes 0-5 is made on the ring: OPENAT, then STATX of
// the descriptor, both on a kernel worker (an open on FUSE waits for the
// device even where the path is cached), which batches the opens of many
// handles into the submits their reads go in and starts no thread of the
// engine's own. The handle takes the descriptor once STATX shows a
// regular file with something to read (or a file to write): anything else,
// and an open the ring cannot make, is made again on the workers, which
// tell the kinds of file apart exactly as nbio_open does.
// ---------------------------------------------------------------------------

bool opens_on_ring(const nbio_t *handle) { return handle->mode != NBIO_MODE_WRITE_ATOMIC; }

// Stages the open's next step. NOT_NOW where the process's cap or the
// staging area is full, NEVER where the ring cannot make it.
staging submit_open(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  locked hold(the_ring.guard);
  if (refused(r) || (the_ring.up && !the_ring.has_open)) return NEVER;
  if (!may_submit(0)) return NOT_NOW;
  io_uring_sqe *sqe = stage();
  if (!sqe) return NOT_NOW;
  if (r->open_next == OPEN_OPENAT)
    io_uring_prep_openat(sqe, AT_FDCWD, handle->open_name, nbio_os_open_flags(static_cast<unsigned>(handle->mode)),
                         0666);
  else
    // fstat's mask: FUSE then refreshes what fstat would refresh.
    io_uring_prep_statx(sqe, r->open_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &r->measured);
  io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data(sqe, &r->open);
  r->generation = nbio_fork_generation();
  r->open_pending = true;
  ++r->p.in_flight;
  wake_one(the_ring.staging);
  return STAGED;
}

// True once `which` is among the answers filed for the handle. Called with
// the lock held.
bool answered_yet(const nbio_ring *r, const request *which) {
  for (const request *each = r->answered; each; each = each->next)
    if (each == which) return true;
  return false;
}

// Closes what the ring opened, if anything; no answer is pending.
void close_opened(nbio_ring *r) {
  if (r->open_fd >= 0) {
    locked hold(the_ring.guard);
    close_on_ring(r->open_fd);
  }
  r->open_fd = -1;
  r->open_next = OPEN_NONE;
}

int open_elsewhere(nbio_t *handle) {
  close_opened(handle->ring);
  return commit_elsewhere(handle, nbio_detail::COMMIT_OPEN);
}

// STATX answered: the handle's file, 0 or an errno.
int open_measured(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  const auto mode = static_cast<unsigned>(handle->mode);
  const bool reading = mode != NBIO_MODE_WRITE && mode != NBIO_MODE_WRITE_WHOLE;
  const struct statx &st = r->measured;
  const unsigned wanted = STATX_TYPE | STATX_SIZE;
  if (r->open_result != 0 || (st.stx_mask & wanted) != wanted || !S_ISREG(st.stx_mode) ||
      (reading && st.stx_size == 0))
    return open_elsewhere(handle);
  handle->fd = r->open_fd;
  handle->open_len = reading ? static_cast<size_t>(st.stx_size) : 0;
  handle->open_at_start = true;
  handle->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  r->open_fd = -1;
  r->open_next = OPEN_NONE;
  return 0;
}

// A child of fork() with a copy of a handle whose open ran: the parent's
// ring answers the parent alone, and the descriptor is this process's copy.
void forget_inherited_open(nbio_ring *r) {
  if (r->open_fd >= 0) close(r->open_fd);
  r->open_fd = -1;
  r->open_next = OPEN_NONE;
  r->open_pending = false;
  forget_inherited(r);
}

// Gives the open's result at a later step, as the workers would.
int ring_open(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (r->open_next == OPEN_NONE) {
    r->open_next = OPEN_OPENAT;
    r->open_fd = -1;
  }
  if (r->open_pending) {
    if (!of_this_process(r)) {
      forget_inherited_open(r);
      return commit_elsewhere(handle, nbio_detail::COMMIT_OPEN);
    }
    reap(handle);
    if (r->open_pending) return nbio_detail::COMMIT_IN_FLIGHT;
    if (r->open_next == OPEN_STATX) return open_measured(handle);
    const int got = r->open_result;
    // EINVAL from a kernel without the operation; ENXIO from a FIFO or a
    // socket, which the workers tell apart.
    if (got == NOT_SUBMITTED || got == -EINVAL || got == -ENXIO) return open_elsewhere(handle);
    if (got < 0) {
      r->open_next = OPEN_NONE;
      return -got;
    }
    r->open_next = OPEN_STATX;
  }
  // A child of fork() that copied a handle whose next step was not yet
  // staged needs a ring of its own first.
  if (!ring_up()) return open_elsewhere(handle);
  switch (submit_open(handle)) {
    case STAGED:
    case NOT_NOW: return nbio_detail::COMMIT_IN_FLIGHT;
    case NEVER: break;
  }
  return open_elsewhere(handle);
}

// The ring makes a deferred open of modes 0-5; every other commit call goes
// to the workers, which make a save's sync, rename and directory sync one
// after another in one job and close the renamed file between them.
int ring_commit(nbio_t *handle, nbio_detail::commit_call call) {
  if (handle->on_workers) return nbio_workers_calls()->commit(handle, call);
  if (call == nbio_detail::COMMIT_OPEN && opens_on_ring(handle)) return ring_open(handle);
  return commit_elsewhere(handle, call);
}

void ring_release(nbio_t *handle) {
  nbio_workers_calls()->release(handle);
  std::free(handle->ring);
  handle->ring = nullptr;
}

void ring_wait(nbio_t *handle, unsigned timeout_ms) {
  if (handle->on_workers) {
    nbio_workers_calls()->wait(handle, timeout_ms);
    return;
  }
  nbio_ring *r = handle->ring;
  if (of_this_process(r) && r->p.in_flight > 0) await_answer(handle, timeout_ms);
}

// A handle freed before its open is answered. An open running on the ring
// is left to it, which closes what it opens (a mode-1 file is emptied as
// promised) and frees the state and the name: true then. One not yet
// staged is handed to the workers, so that it is made all the same.
bool ring_abandon_open(nbio_t *handle) {
  nbio_ring *r = handle->ring;
  if (!handle->on_workers && r->open_next == OPEN_OPENAT && !r->open_pending &&
      open_elsewhere(handle) != nbio_detail::COMMIT_IN_FLIGHT)
    return false;
  if (handle->on_workers) return nbio_workers_calls()->abandon_open(handle);
  if (r->open_next == OPEN_NONE) return false;
  if (r->open_pending && of_this_process(r)) {
    locked hold(the_ring.guard);
    route_answers();
    if (!answered_yet(r, &r->open)) {
      r->orphaned = true;
      r->orphan_name = handle->open_name;
      ++the_ring.orphans;
      wake_one(the_ring.staging);
      handle->ring = nullptr;
      return true;
    }
  }
  if (of_this_process(r)) {
    reap(handle);
    close_opened(r);
  } else {
    forget_inherited_open(r);
  }
  return false;
}

const nbio_detail::backend uring_backend = {ring_begin,   ring_step,         ring_cancel, ring_commit,
                                            ring_release, ring_abandon_open, ring_wait,  nullptr};

}  // namespace

// The process's ring comes with its first asynchronous open, and each
// handle's state with its own.
extern "C" bool nbio_uring_attach(nbio_t *handle) {
  if (!kernel_allows_rings() || !ring_up()) return false;
  auto *r = static_cast<nbio_ring *>(std::calloc(1, sizeof(nbio_ring)));
  if (!r) return false;
  for (request &each : r->requests) each = {r, nullptr, 0, PIECE_REQUEST};
  for (request &each : r->writebacks) each = {r, nullptr, 0, WRITEBACK_REQUEST};
  r->cancel = {r, nullptr, 0, CANCEL_REQUEST};
  r->open = {r, nullptr, 0, OPEN_REQUEST};
  r->open_fd = -1;
  r->generation = nbio_fork_generation();
  handle->ring = r;
  handle->backend = &uring_backend;
  return true;
}
