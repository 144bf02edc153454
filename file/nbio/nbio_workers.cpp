// SPDX-License-Identifier: MIT
// The worker engine: a few threads of the process make the blocking calls of
// every asynchronous handle that no ring serves (no liburing, rings refused,
// NBIO_NO_URING, Windows), so that the handle's own calls only credit what
// has completed and hand out more. The pieces of a transfer are those of the
// ring (nbio_pieces.hpp); what differs is that a worker runs each one as a
// positional read or write, and each commit call of a mode-6 save as the
// system's own call, the creation and removal of its temporary file
// included.
//
// One lock guards the queues, and no thread holds it across a system call:
// a worker takes a job under it, runs the job without it, and files the
// answer under it again. The handles with queued jobs are served in turn,
// one job each, and none holds all but two of the workers, so a small
// load started beside a large one, or beside one a device has stalled, waits
// for at most one piece per worker, not for the other's queue. One worker
// never runs a job while the others all do: it frees the buffers handed to
// the engine, so that none stays mapped for as long as a device stalls the
// rest.
//
// The jobs live in the handle's state, which the handle owns: a handle is
// never freed while busy, and it stays busy until every job it handed out
// is answered, so no worker ever touches a freed handle.

#include "nbio_os.hpp"
#include "nbio_pieces.hpp"
#include "nbio_threads.hpp"
#ifdef NBIO_INJECT_COMPLETIONS
#include "nbio_inject.hpp"
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif


namespace {

using nbio_detail::commit_call;
using nbio_detail::locked;

// Two threads more than cores, at least 8 and at most 18: each copies one
// piece at a time, so that one large load from the page cache, which may
// hold all but two of them, has a thread a core; they are also what a slow
// device's requests wait in, so fewer would queue more of them behind one
// another.
constexpr unsigned fewest_workers = 8;
constexpr unsigned most_workers = 18;
constexpr unsigned more_than_cores = 2;
// No handle holds more than all but two of them at once, so a handle whose
// requests a device has stalled leaves the others two workers. A file
// system off a block device (FUSE, a network one) serves no more requests
// at once than its daemon's threads or its server take: pieces past that
// only queue there, and a cancel waits for every one running, so its
// handles hold two fewer. Cancelling a 16 MiB load on FUSE at 5 ms a
// request took 7.0-7.9 ms with 15 pieces running, 2.7-3.4 with 13.
constexpr unsigned left_to_others = 2;
constexpr unsigned left_beside_a_shallow_queue = 4;
// Writes to one file take its inode lock in turn: a second one running
// only waits for the first, and a cancel would wait for both.
constexpr unsigned most_writes_per_handle = 1;

enum job_kind : uint8_t { READ_PIECE, WRITE_PIECE, COMMIT_CALL };

// A worker that finds no work polls for this long before it sleeps, and at
// most a quarter of the cores' worth do at once (at least one, at most
// four): opens and warm reads take a few microseconds, and waking a
// sleeping thread for each cost more than the job itself, with every waker
// and woken thread queueing on the lock. 10,000 warm 4 KiB files opened on
// 15 cores' workers, 64 in flight: 8.2-9.2 us a file with two polling, 5.5-5.7
// with four, which also spent less CPU time (1.2 s against 1.4 s for
// 50,000 files: each wake costs the waker and the woken more than a poll).
constexpr uint64_t poll_for_work_us = 50;
constexpr unsigned most_polling = 4;

// Giving back a large buffer unmaps it, which took 30-70 ms for 256 MiB:
// an async handle's buffer from this length on is freed by a worker.
constexpr size_t free_later_from = 1u << 20;

// A buffer waiting for a worker to free it holds its own link and length;
// a stream waiting for a worker to close it is held by a link of its own.
struct unwanted {
  unwanted *next;
  FILE *closing;
  size_t len;
};

}  // namespace

struct nbio_workers;

namespace {

struct job {
  job *next;
  nbio_workers *owner;
  job_kind kind;
  commit_call call;
  unsigned index;  // the piece it moves
  FILE *f;         // a commit call's stream
  int fd;          // a piece's descriptor; COMMIT_OPEN's, for modes 0-5
  nbio_atomic *atomic;
  char *at;
  size_t len;
  uint64_t offset;
  int result;  // bytes moved or -errno; 0 or -errno for a commit call
  // COMMIT_PREPARE_TEMP hands back the temporary file in `f` and this;
  // COMMIT_CHAIN syncs with fsync where it is set:
  bool metadata_changed;
  // COMMIT_OPEN opens `name` in `mode`, and hands back `f` or `fd`, `atomic`, `len`,
  // in `at` the file's bytes where it read them too (a malloc'd block), and
  // this:
  bool at_start;
  uint64_t device;
  const char *name;
  unsigned mode;
  bool starts_writeback;  // a piece's: see nbio_piece_starts_writeback
};

}  // namespace

struct nbio_workers {
  nbio_detail::pieces p;
  job jobs[nbio_detail::max_requests];
  job commit;
  unsigned generation;  // of the process that handed out the jobs
  bool commit_pending;
  int commit_result;
  bool chain_stopped;    // a cancel came: the chain makes no further call
  bool no_cached_reads;  // the file system cannot tell cached bytes: no read is tried in the call
  bool deep_queue;       // the file system is on a block device
  bool read_wanted;      // a read waits for the open's answer; set by the caller, read by the opener
  // Jobs a step could not hand out, the lock being held long: the next
  // step hands them out first. The caller's alone.
  job *unsent_head, *unsent_tail;
  unsigned unsent;
  char *abandoned_name;  // the name of an open whose handle was freed first; guarded by the lock
  // Guarded by the engine's lock:
  job *queue_head, *queue_tail;  // handed out, not yet taken by a worker
  job *done;                     // answered, not yet credited
  bool answers_filed;            // done was set: read without the lock first, as a hint
  nbio_workers *next_ready;      // in the engine's list of states with queued jobs
  bool ready;
  unsigned running;  // jobs a worker runs now
  bool waiting;      // a cancel or a wait waits for those
  nbio_detail::timed_condition answered;  // one of its jobs was answered
};

namespace {

// Constant-initialised, so that a transfer begun before main (a static
// object's constructor) finds it ready, whatever the order of initialisation.
struct engine {
  nbio_detail::lock guard;
  nbio_detail::condition work;  // a job or a buffer to free was queued
  nbio_workers *ready_head = nullptr;
  nbio_workers *ready_tail = nullptr;
  unwanted *to_free = nullptr;  // buffers to free and streams to close, served before any queued job
  unsigned freeing = 0;         // buffers taken off that list, not yet freed
  unsigned running = 0;         // jobs the workers run now, every handle's
  unsigned queued = 0;          // jobs handed out that no worker has taken
  unsigned polling = 0;         // workers polling `handed_out` instead of sleeping
  nbio_detail::lock starting;   // held while a thread is started, and across fork()
  unsigned pool_size = fewest_workers;  // the most threads, set from the cores at the first start
  unsigned polling_size = 1;            // the most polling at once, set so too
  unsigned threads = 0;                 // started, or being started
  unsigned up = 0;                // threads that have reached their loop
  nbio_detail::condition up_now;  // one more has, or the last free in progress ended
};

constinit engine the_engine;

// Counts each hand-out and each buffer to free, for the polling workers;
// outside the lock, and a hint only: a worker looks again under the lock.
constinit std::atomic<unsigned> handed_out{0};

void push_ready(nbio_workers *s) {
  s->ready = true;
  s->next_ready = nullptr;
  if (the_engine.ready_tail) the_engine.ready_tail->next_ready = s;
  else the_engine.ready_head = s;
  the_engine.ready_tail = s;
}

void remove_ready(nbio_workers *s) {
  if (!s->ready) return;
  nbio_workers **link = &the_engine.ready_head;
  nbio_workers *before = nullptr;
  while (*link != s) {
    before = *link;
    link = &(*link)->next_ready;
  }
  *link = s->next_ready;
  if (the_engine.ready_tail == s) the_engine.ready_tail = before;
  s->ready = false;
}

// The most jobs of a state with queued jobs that run at once.
unsigned share_of(const nbio_workers *s) {
  if (s->queue_head->kind == WRITE_PIECE) return most_writes_per_handle;
  return the_engine.pool_size - (s->deep_queue ? left_to_others : left_beside_a_shallow_queue);
}

// Puts a state with queued jobs in line, unless it is there or holds its
// share of the workers already.
void line_up(nbio_workers *s) {
  if (!s->queue_head || s->ready) return;
  if (s->running < share_of(s)) push_ready(s);
}

// Jobs run on all workers but one, which keeps the frees moving.
bool may_take_job() {
  const unsigned most = the_engine.threads > 1 ? the_engine.threads - 1 : 1;
  return the_engine.ready_head && the_engine.running < most;
}

// Takes the first job of the state served next and puts the state at the
// back of the line if it has more.
job *take_job() {
  nbio_workers *s = the_engine.ready_head;
  the_engine.ready_head = s->next_ready;
  if (!the_engine.ready_head) the_engine.ready_tail = nullptr;
  s->ready = false;
  job *j = s->queue_head;
  s->queue_head = j->next;
  if (!s->queue_head) s->queue_tail = nullptr;
  ++s->running;
  ++the_engine.running;
  --the_engine.queued;
  line_up(s);
  return j;
}

// A close can wait as a write does: on FUSE for the daemon's answer to its
// flush, on a network file system for the data to reach the server. Made
// right after the rename, it also leaves no moment in which the target is
// held open by this process (Windows would refuse others' opens of it).
void close_renamed(job &j) {
  if (j.f) std::fclose(j.f);
  j.f = nullptr;
}

bool takes_stream(nbio_detail::commit_call call) {
  return call == nbio_detail::COMMIT_RENAME || call == nbio_detail::COMMIT_SYNC_DIR ||
         call == nbio_detail::COMMIT_CHAIN;
}

// A small file whose read was begun before its open's answer is read in the
// open's own job: a second hand-off, the caller's call to start it and a
// worker woken for it, cost more than a warm 4 KiB read itself, and a cold
// one waits on a worker either way. One request's length at most, so
// that the job lasts no longer than any read's. Only into a block of its
// own: the handle has no buffer yet, and the caller may never come for it.
constexpr size_t read_with_open_most = nbio_detail::request_size;

void read_with_open(job &j) {
  if (!j.at_start || j.len == 0 || j.len > read_with_open_most ||
      !std::atomic_ref<bool>(j.owner->read_wanted).load(std::memory_order_acquire))
    return;
  auto *data = static_cast<char *>(std::malloc(j.len));
  if (!data) return;
  // A failed or short read is left to the transfer, which reports it.
  if (nbio_os_transfer_at(j.fd, true, data, j.len, 0) == static_cast<int>(j.len)) j.at = data;
  else std::free(data);
}

int run_save_call(job &j, commit_call call) {
  if (call == nbio_detail::COMMIT_SYNC_DIR) close_renamed(j);
  const int got = nbio_os_commit(j.atomic, j.f, call);
  if (call == nbio_detail::COMMIT_RENAME && got == 0) close_renamed(j);
  return got;
}

// Each call starts the moment the one before ends: handed out one a step,
// they cost a save a step each even where the device took microseconds.
// The order is the one a save's crash safety rests on, and a cancel waits
// only for the call running.
int run_chain(job &j) {
  const commit_call calls[] = {j.metadata_changed ? nbio_detail::COMMIT_FSYNC : nbio_detail::COMMIT_FDATASYNC,
                               nbio_detail::COMMIT_RENAME, nbio_detail::COMMIT_SYNC_DIR};
  int got = 0;
  for (const commit_call call : calls) {
    if (std::atomic_ref<bool>(j.owner->chain_stopped).load(std::memory_order_acquire)) break;
    got = run_save_call(j, call);
    if (got != 0) break;
  }
  return got;
}

int run_commit(job &j) {
  if (j.call == nbio_detail::COMMIT_CHAIN) return run_chain(j);
  if (j.call == nbio_detail::COMMIT_OPEN) {
    const int got = nbio_os_open_deferred(j.name, j.mode, &j.f, &j.fd, &j.len, &j.at_start, &j.device, &j.atomic);
    if (got == 0) read_with_open(j);
    return got;
  }
  if (j.call == nbio_detail::COMMIT_PREPARE_TEMP) return nbio_os_prepare_temp(j.atomic, &j.f, &j.metadata_changed);
  if (j.call != nbio_detail::COMMIT_DISCARD_TEMP) return run_save_call(j, j.call);
  nbio_os_discard_temp(j.atomic, j.f);
  return 0;
}

int run_job(job &j) {
  if (j.kind == COMMIT_CALL) return -run_commit(j);
  const int moved = nbio_os_transfer_at(j.fd, j.kind == READ_PIECE, j.at, j.len, j.offset);
  if (j.starts_writeback && moved > 0) nbio_os_start_writeback_at(j.fd, j.offset, static_cast<size_t>(moved));
  return moved;
}

// Who starts a thread: the first by a caller, which waits for the start
// (fork() may be holding it off); a further one by a caller, which leaves
// it to a later hand-out where another thread is starting one; a further
// one by a worker, which waits its turn.
enum grower : uint8_t { FIRST_BY_CALLER, MORE_BY_CALLER, MORE_BY_WORKER };
void grow(grower who);

// Files an answer for the handle's next call. Called with the lock held.
void file_answer(nbio_workers *s, job *j) {
  j->next = s->done;
  s->done = j;
  std::atomic_ref<bool>(s->answers_filed).store(true, std::memory_order_release);
}

// Polls for a while, without the lock, for more work; true when some came
// (another worker may still take it first). Called with the lock held. The
// count is read again under the lock: a hand-out between the last look and
// the lock woke no one, as this thread still counted as polling.
bool poll_for_work() {
  if (the_engine.polling >= the_engine.polling_size) return false;
  ++the_engine.polling;
  const unsigned seen = handed_out.load(std::memory_order_relaxed);
  release(the_engine.guard);
  const uint64_t until = nbio_detail::now_us() + poll_for_work_us;
  while (handed_out.load(std::memory_order_relaxed) == seen && nbio_detail::now_us() < until)
    for (int i = 0; i < 64; ++i) nbio_detail::relax();
  acquire(the_engine.guard);
  --the_engine.polling;
  return handed_out.load(std::memory_order_relaxed) != seen;
}

// The open of a handle freed before its answer has ended: what it opened
// is closed (a temporary file removed) and the state is freed, handle and
// all having gone.
void drop_abandoned(nbio_workers *s) {
  job &j = s->commit;
  if (j.result == 0 && j.atomic) {
    nbio_os_discard_temp(j.atomic, j.f);
    nbio_os_atomic_free(j.atomic);
  } else if (j.result == 0) {
    nbio_os_close_descriptor(j.fd);
  }
  std::free(j.at);
  std::free(s->abandoned_name);
  nbio_detail::unmake(s->answered);
  std::free(s);
}

// True while the work handed out needs more threads than run: one for each
// job running or queued, and one more for the frees, up to the pool's size.
// Called with the lock held.
bool short_of_threads() {
  const unsigned wanted = the_engine.running + the_engine.queued + 1;
  return the_engine.threads < the_engine.pool_size && the_engine.threads < wanted;
}

void run_worker() {
  acquire(the_engine.guard);
  ++the_engine.up;
  wake_all(the_engine.up_now);
  for (;;) {
    while (!the_engine.to_free && !may_take_job())
      if (!poll_for_work()) wait(the_engine.work, the_engine.guard);
    if (the_engine.to_free) {
      unwanted *item = the_engine.to_free;
      the_engine.to_free = item->next;
      const bool buffer = !item->closing;
      if (buffer) ++the_engine.freeing;
      release(the_engine.guard);
      if (item->closing) std::fclose(item->closing);
      // The pages go first, without the allocator's lock: free() trimming
      // the heap held it for 4.5 ms over 16 MiB here, and every malloc of
      // the caller's threads (an open's, a step's) waited behind it.
      else nbio_os_forget_pages(item, item->len);
      std::free(item);
      acquire(the_engine.guard);
      if (buffer && --the_engine.freeing == 0) wake_all(the_engine.up_now);
      continue;
    }
    job *j = take_job();
    const bool more_wanted = short_of_threads();
    release(the_engine.guard);
    if (more_wanted) grow(MORE_BY_WORKER);
    const int result = run_job(*j);
    acquire(the_engine.guard);
    // Filed under the lock, so the thread that credits it sees the bytes
    // the call moved into the buffer.
    j->result = result;
    nbio_workers *s = j->owner;
    --s->running;
    --the_engine.running;
    if (s->abandoned_name) {
      release(the_engine.guard);
      drop_abandoned(s);
      acquire(the_engine.guard);
      continue;
    }
    file_answer(s, j);
    line_up(s);
    if (s->waiting) wake_all(s->answered);
  }
}

// Where no worker thread can be had (a child of fork() that the system
// refuses threads), the jobs are made in place, and credited as a worker's
// answers would be.
void run_in_place(nbio_workers *s, job *first) {
  while (first) {
    job *j = first;
    first = j->next;
    const int result = run_job(*j);
    locked hold(the_engine.guard);
    j->result = result;
    file_answer(s, j);
  }
}

// Read without the lock, which a step must not wait for: a thread once
// counted is never taken back but where its start fails.
bool have_a_thread() { return std::atomic_ref<unsigned>(the_engine.threads).load(std::memory_order_relaxed) > 0; }

// Tells the workers that `count` things to do came. Called with the lock
// held.
void announce(unsigned count) {
  handed_out.fetch_add(1, std::memory_order_relaxed);
  // The polling workers take some without being woken. Each thread woken
  // costs the waker a wake-up: a save's batch of writes, which run one at
  // a time, woke every sleeping thread, 130-200 us of each step of a
  // 256 MiB save on 15 cores.
  for (unsigned woken = the_engine.polling; woken < count; ++woken) wake_one(the_engine.work);
}

// Queues the chain; true when the pool is short of threads. Called with the
// lock held.
bool queue_jobs(nbio_workers *s, job *first, job *last, unsigned count) {
  if (s->queue_tail) s->queue_tail->next = first;
  else s->queue_head = first;
  s->queue_tail = last;
  the_engine.queued += count;
  line_up(s);
  // As many as its share lets start now; the rest wait for those.
  const unsigned startable = s->ready ? share_of(s) - s->running : 0;
  announce(count < startable ? count : startable);
  return short_of_threads();
}

// Takes the lock for a step unless a worker holds it long: the scheduler
// may have preempted it there, on cores its peers keep busy, and a caller
// waiting for it took up to 4 ms in a 256 MiB load. False leaves the
// step's work to the next step.
constexpr uint64_t step_lock_wait_us = 20;
bool acquire_for_step() {
#ifdef NBIO_INJECT_COMPLETIONS
  if (nbio_inject_step_lock_busy()) return false;
#endif
  const uint64_t until = nbio_detail::now_us() + step_lock_wait_us;
  do {
    if (try_acquire(the_engine.guard)) return true;
    nbio_detail::relax();
  } while (nbio_detail::now_us() < until);
  return false;
}

// Hands a chain of jobs of `s` to the workers, the first of them started
// here where this process has none yet (a child of fork() has none of its
// parent's).
void hand_out(nbio_workers *s, job *first, job *last, unsigned count) {
  if (!have_a_thread()) grow(FIRST_BY_CALLER);
  if (!have_a_thread()) {
    run_in_place(s, first);
    return;
  }
  bool more_wanted;
  {
    locked hold(the_engine.guard);
    more_wanted = queue_jobs(s, first, last, count);
  }
  if (more_wanted) grow(MORE_BY_CALLER);
}

// A step's hand-out: the jobs a step left unsent go first, and where the
// lock is held long the whole chain waits for the next step.
void hand_out_from_step(nbio_workers *s, job *first, job *last, unsigned count) {
  if (s->unsent_head) {
    if (first) s->unsent_tail->next = first;
    else last = s->unsent_tail;
    first = s->unsent_head;
    count += s->unsent;
    s->unsent_head = s->unsent_tail = nullptr;
    s->unsent = 0;
  }
  if (!first) return;
  if (!have_a_thread()) {
    hand_out(s, first, last, count);
    return;
  }
  if (!acquire_for_step()) {
    s->unsent_head = first;
    s->unsent_tail = last;
    s->unsent = count;
    return;
  }
  const bool more_wanted = queue_jobs(s, first, last, count);
  release(the_engine.guard);
  if (more_wanted) grow(MORE_BY_CALLER);
}

void credit(nbio_t *handle, job *answered) {
  nbio_workers *s = handle->workers;
  while (answered) {
    job *j = answered;
    answered = j->next;
    if (j->kind == COMMIT_CALL) {
      s->commit_pending = false;
      s->commit_result = -j->result;
      if (j->call == nbio_detail::COMMIT_PREPARE_TEMP) {
        handle->f = j->f;
        handle->metadata_changed = j->metadata_changed;
      } else if (j->call == nbio_detail::COMMIT_OPEN && j->result == 0) {
        handle->f = j->f;
        handle->fd = j->fd;
        handle->atomic = j->atomic;
        handle->open_len = j->len;
        handle->open_at_start = j->at_start;
        handle->device = j->device;
        handle->open_data = j->at;
      } else if (takes_stream(j->call) && j->f) {
        handle->f = j->f;
      }
    } else {
      nbio_complete_piece(handle, s->p, j->index, j->result);
    }
  }
}

// A caller stepping in a tight loop would take the lock at every call: one
// that found a worker holding it slept in the futex, and the woken workers
// kept its core for a time slice (1-3 ms calls in a 256 MiB load). It looks
// at the hint first, and takes the lock only when an answer was filed.
// A step's reap (`from_step`) also gives way to a lock held long, and
// leaves the answers to the next step.
void reap(nbio_t *handle, bool from_step = false) {
  nbio_workers *s = handle->workers;
  if (!std::atomic_ref<bool>(s->answers_filed).load(std::memory_order_acquire)) return;
  if (!from_step) acquire(the_engine.guard);
  else if (!acquire_for_step()) return;
  job *answered = s->done;
  s->done = nullptr;
  std::atomic_ref<bool>(s->answers_filed).store(false, std::memory_order_relaxed);
  release(the_engine.guard);
  credit(handle, answered);
}

// Waking a worker and handing its answer back cost about 100 us a request,
// twenty times a warm 4 KiB read: a short read whose bytes the page cache
// already holds is made in the call itself, with a flag that makes the
// system refuse it rather than wait for the device. The bytes read so per
// call are bounded, so the call stays short.
constexpr size_t read_now_most = 64 * 1024;

void fill(nbio_t *handle) {
  nbio_workers *s = handle->workers;
  job *first = nullptr, *last = nullptr;
  unsigned count = 0;
  size_t read_now = 0;
  const bool writeback = nbio_piece_starts_writeback(handle);
  while (nbio_detail::piece *slot = nbio_next_piece(handle, s->p)) {
    const auto index = static_cast<unsigned>(slot - s->p.slots);
    char *at = static_cast<char *>(handle->data) + slot->offset;
    if (handle->state == nbio_detail::STATE_READING && !s->no_cached_reads && read_now + slot->len <= read_now_most) {
      const int got = nbio_os_read_if_cached(nbio_descriptor_of(handle), at, slot->len, slot->offset);
      if (got >= 0) {
        read_now += slot->len;
        nbio_complete_piece(handle, s->p, index, got);
        continue;
      }
      s->no_cached_reads = got == -EOPNOTSUPP;
    }
    job &j = s->jobs[index];
    j = {nullptr, s, handle->state == nbio_detail::STATE_READING ? READ_PIECE : WRITE_PIECE, nbio_detail::COMMIT_FSYNC,
         index, nullptr, nbio_descriptor_of(handle), nullptr, at, slot->len, slot->offset, 0, false, false, 0,
         nullptr, 0, writeback};
    if (last) last->next = &j;
    else first = &j;
    last = &j;
    ++count;
  }
  hand_out_from_step(s, first, last, count);
}

// A child of fork() holds a copy of the state whose jobs the parent's
// workers answer: it forgets them, and the condition a thread of the parent
// may have waited on, and has no worker of its own yet.
bool inherited(nbio_workers *s) {
  if (s->generation == nbio_fork_generation()) return false;
  s->queue_head = s->queue_tail = s->done = nullptr;
  s->unsent_head = s->unsent_tail = nullptr;
  s->unsent = 0;
  s->ready = s->waiting = s->commit_pending = false;
  s->running = 0;
  nbio_detail::make(s->answered);
  s->generation = nbio_fork_generation();
  return true;
}

bool workers_begin(nbio_t *handle) {
  if (!nbio_wants_engine(handle)) return false;
  nbio_workers *s = handle->workers;
  inherited(s);
  s->deep_queue = nbio_os_on_block_device(handle->device);
  nbio_start_pieces(handle, s->p);
  return true;
}

bool ready(nbio_t *handle);

// A child of fork() moves the whole transfer again on workers of its own.
bool restart_in_child(nbio_t *handle) {
  handle->progress = 0;
  handle->error = 0;
  if (!ready(handle)) return nbio_restart_on_stream(handle);
  nbio_start_pieces(handle, handle->workers->p);
  return false;
}

bool workers_step(nbio_t *handle) {
  nbio_workers *s = handle->workers;
  if (inherited(s)) return restart_in_child(handle);
  nbio_restart_if_retrying(handle, s->p);
  reap(handle, true);
  fill(handle);
  return nbio_settle_pieces(handle, s->p, true);
}

bool is_removal(const job *j) { return j->kind == COMMIT_CALL && j->call == nbio_detail::COMMIT_DISCARD_TEMP; }

// Takes back the jobs no worker has started, waits for the ones that run,
// and credits them all: a piece taken back counts as cancelled. A removal
// of the temporary file stays queued: the front end waits for it before the
// handle's next save and its end, and a cancel need not.
void workers_cancel(nbio_t *handle) {
  nbio_workers *s = handle->workers;
  if (inherited(s)) return;
  if (handle->on_backend) nbio_stop_pieces(handle, s->p, 0);
  job *answered;
  {
    locked hold(the_engine.guard);
    // What a step left unsent is taken back like a queued job.
    for (job *j = s->unsent_head; j;) {
      job *next = j == s->unsent_tail ? nullptr : j->next;
      j->result = -ECANCELED;
      j->next = s->done;
      s->done = j;
      j = next;
    }
    s->unsent_head = s->unsent_tail = nullptr;
    s->unsent = 0;
    remove_ready(s);
    job *removal = nullptr;
    for (job *j = s->queue_head; j;) {
      job *next = j->next;
      if (is_removal(j)) {
        removal = j;
      } else {
        --the_engine.queued;
        j->result = -ECANCELED;
        j->next = s->done;
        s->done = j;
      }
      j = next;
    }
    s->queue_head = s->queue_tail = removal;
    if (removal) {
      removal->next = nullptr;
      line_up(s);
    }
    std::atomic_ref<bool>(s->chain_stopped).store(true, std::memory_order_release);
    s->waiting = true;
    while (s->running > 0) wait(s->answered, the_engine.guard);
    s->waiting = false;
    answered = s->done;
    s->done = nullptr;
  }
  credit(handle, answered);
}

// Puts one commit call on the workers and gives its result at a later call.
// A removal is asked after again with no stream: it is done once no commit
// call is pending (a cancel may have credited it already). Every caller
// that waits for the answer asks again, so the answer is taken as a step
// takes its own, giving way to a lock held long.
int workers_commit(nbio_t *handle, commit_call call) {
  nbio_workers *s = handle->workers;
  if (s->commit_pending) {
    if (inherited(s)) return nbio_detail::COMMIT_BY_CALLER;
    reap(handle, true);
    if (s->commit_pending) return nbio_detail::COMMIT_IN_FLIGHT;
    return s->commit_result;
  }
  if (call == nbio_detail::COMMIT_DISCARD_TEMP && !handle->f) return 0;
  s->generation = nbio_fork_generation();
  s->commit = {nullptr, s,     COMMIT_CALL, call, 0, handle->f, -1, handle->atomic, nullptr, 0, 0, 0, handle->metadata_changed,
               false,   0, handle->open_name, static_cast<unsigned>(handle->mode), false};
  std::atomic_ref<bool>(s->chain_stopped).store(false, std::memory_order_relaxed);
  if (takes_stream(call)) handle->f = nullptr;
  s->commit_pending = true;
  hand_out(s, &s->commit, &s->commit, 1);
  return nbio_detail::COMMIT_IN_FLIGHT;
}

// Other handles' answers do not end the wait, nor does a change of the wall
// clock.
void workers_wait(nbio_t *handle, unsigned timeout_ms) {
  nbio_workers *s = handle->workers;
  if (!s || s->generation != nbio_fork_generation()) return;
  const uint64_t deadline = nbio_detail::now_ms() + timeout_ms;
  locked hold(the_engine.guard);
  s->waiting = true;
  while (!s->done && (s->running > 0 || s->queue_head) && nbio_detail::now_ms() < deadline)
    wait_until(s->answered, the_engine.guard, deadline);
  s->waiting = false;
}

void workers_read_with_open(nbio_t *handle) {
  std::atomic_ref<bool>(handle->workers->read_wanted).store(true, std::memory_order_release);
}

void workers_release(nbio_t *handle) {
  if (!handle->workers) return;
  nbio_detail::unmake(handle->workers->answered);
  std::free(handle->workers);
  handle->workers = nullptr;
}

// A handle freed before its open is answered: an answered open is
// credited (the front end closes what it made); one queued or running is
// left to its worker, which makes it (a mode-1 file is emptied as promised),
// closes what it opened and frees the state: true then, and the state and
// the name are the engine's.
bool workers_abandon_open(nbio_t *handle) {
  nbio_workers *s = handle->workers;
  if (!s || !s->commit_pending || s->commit.call != nbio_detail::COMMIT_OPEN || inherited(s)) return false;
  {
    locked hold(the_engine.guard);
    if (s->queue_head == &s->commit || s->running > 0) {
      s->abandoned_name = handle->open_name;
      handle->workers = nullptr;
      return true;
    }
  }
  reap(handle);
  return false;
}

const nbio_detail::backend workers_backend = {workers_begin,   workers_step,         workers_cancel, workers_commit,
                                              workers_release, workers_abandon_open, workers_wait,   workers_read_with_open};

// Threads start as work comes, none before the first job: the first by the
// call that hands that job out, each further one by a call that hands out
// more (unless another thread is starting one) or by a worker that takes a
// job while the work is short of threads, one at a time. No call waits for
// a thread to start running.
unsigned cores() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
#else
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
#endif
}

// Called with `starting` held, so that fork() waits for the start.
void start_one(bool first) {
  const unsigned size = the_engine.threads == 0 ? cores() : 0;
  {
    locked up(the_engine.guard);
    if (size != 0) {
      const unsigned wanted = size + more_than_cores;
      the_engine.pool_size = wanted < fewest_workers ? fewest_workers : wanted > most_workers ? most_workers : wanted;
      const unsigned quarter = (size + 3) / 4;
      the_engine.polling_size = quarter > most_polling ? most_polling : quarter;
    }
    if (first ? the_engine.threads > 0 : !short_of_threads()) return;
    std::atomic_ref<unsigned>(the_engine.threads).fetch_add(1, std::memory_order_relaxed);
  }
#ifdef _WIN32
  // The threads run this module's code for as long as the process lives:
  // a DLL build stays loaded from here on, whatever FreeLibrary is called.
  HMODULE self;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&the_engine), &self);
#endif
  if (nbio_detail::start_thread<run_worker>()) return;
  locked up(the_engine.guard);
  std::atomic_ref<unsigned>(the_engine.threads).fetch_sub(1, std::memory_order_relaxed);
}

void grow(grower who) {
  // A caller that waited behind another thread's start (its starter
  // preempted while it held the lock) took up to 1.5 ms.
  if (who != MORE_BY_CALLER) acquire(the_engine.starting);
  else if (!try_acquire(the_engine.starting)) return;
  start_one(who == FIRST_BY_CALLER);
  release(the_engine.starting);
}

#ifndef _WIN32
// A child of fork() has none of the parent's threads, and the locks may
// have been held by one of them: it starts afresh, its own workers started
// when one of its handles needs them. A fork() while a thread is still
// being set up could leave the child with a lock that thread's C library or
// sanitizer runtime held, so fork() waits for every thread started to run
// its loop (no nbio call waits for that). It waits for a free in progress
// too, so that every buffer of the child's copy is on the list it keeps,
// none half freed by a thread the child does not have.
void before_fork() {
  acquire(the_engine.starting);
  acquire(the_engine.guard);
  while (the_engine.up < the_engine.threads || the_engine.freeing > 0) wait(the_engine.up_now, the_engine.guard);
}

void after_fork_in_parent() {
  release(the_engine.guard);
  release(the_engine.starting);
}

// The buffers the parent's workers had still to free are the child's
// copies, pages it shares with the parent until one of them writes: the
// child leaves them be (kept reachable here), rather than unmap them in
// fork() or race its own exit to free them on a worker. So it does with
// the streams they had still to close: its copies of the descriptors close
// at its exec or its exit, and a close in fork() could wait for a server.
unwanted *inherited_frees = nullptr;

void after_fork_in_child() {
  unwanted *to_free = the_engine.to_free;
  the_engine = engine();
  if (!to_free) return;
  unwanted *last = to_free;
  while (last->next) last = last->next;
  last->next = inherited_frees;
  inherited_frees = to_free;
}

bool fork_handlers_set = false;

void set_fork_handlers() {
  fork_handlers_set = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
}
#endif

// The handle's state, made at its first use; false when the workers or the
// state cannot be had.
bool ready(nbio_t *handle) {
  if (!nbio_workers_start()) return false;
  if (handle->workers) return true;
  auto *s = static_cast<nbio_workers *>(std::calloc(1, sizeof(nbio_workers)));
  if (!s) return false;
  if (!nbio_detail::make(s->answered)) {
    std::free(s);
    return false;
  }
  s->generation = nbio_fork_generation();
  handle->workers = s;
  return true;
}

}  // namespace

extern "C" bool nbio_workers_attach(nbio_t *handle) {
  if (!ready(handle)) return false;
  handle->backend = &workers_backend;
  return true;
}

extern "C" bool nbio_workers_start() {
#ifndef _WIN32
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, set_fork_handlers);
  if (!fork_handlers_set) return false;
#endif
  nbio_watch_forks();
  return true;
}

// Puts `item` on the list the workers serve before any job; false where no
// worker can be had.
bool hand_to_workers(unwanted *item) {
  if (!nbio_workers_start()) return false;
  if (!have_a_thread()) grow(FIRST_BY_CALLER);
  if (!have_a_thread()) return false;
  bool more_wanted;
  {
    locked hold(the_engine.guard);
    item->next = the_engine.to_free;
    the_engine.to_free = item;
    announce(1);
    more_wanted = short_of_threads();
  }
  if (more_wanted) grow(MORE_BY_CALLER);
  return true;
}

extern "C" bool nbio_workers_free_later(void *data, size_t len) {
  if (!data || len < free_later_from) return false;
  auto *buffer = static_cast<unwanted *>(data);
  buffer->closing = nullptr;
  buffer->len = len;
  return hand_to_workers(buffer);
}

extern "C" bool nbio_workers_close_later(FILE *f) {
  auto *item = static_cast<unwanted *>(std::malloc(sizeof(unwanted)));
  if (!item) return false;
  item->closing = f;
  if (hand_to_workers(item)) return true;
  std::free(item);
  return false;
}

extern "C" bool nbio_workers_take(nbio_t *handle) { return ready(handle) && workers_begin(handle); }

extern "C" bool nbio_workers_continue(nbio_t *handle, const nbio_detail::pieces *p) {
  if (!ready(handle)) return false;
  if (p) handle->workers->p = *p;
  handle->workers->generation = nbio_fork_generation();
  handle->workers->deep_queue = nbio_os_on_block_device(handle->device);
  return true;
}

extern "C" const nbio_detail::backend *nbio_workers_calls() { return &workers_backend; }
