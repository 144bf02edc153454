// SPDX-License-Identifier: MIT
// The front end: the state machine every handle goes through, whatever moves
// its bytes. It keeps the states, the withholding of the buffer, the misuse
// checks, the error and the progress, and the steps of a mode-6 save; the
// bytes move on the stream calls (nbio_stdio.cpp) or, for a handle opened
// with NBIO_ASYNC, on an engine (nbio_engine.cpp).

#include "nbio_os.hpp"
#include "nbio_stdio.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cstddef>

namespace {

using nbio_detail::commit_call;
using nbio_detail::COMMIT_BY_CALLER;
using nbio_detail::COMMIT_DISCARD_TEMP;
using nbio_detail::COMMIT_FDATASYNC;
using nbio_detail::COMMIT_FSYNC;
using nbio_detail::COMMIT_IN_FLIGHT;
using nbio_detail::COMMIT_OPEN;
using nbio_detail::COMMIT_PREPARE_TEMP;
using nbio_detail::COMMIT_RENAME;
using nbio_detail::COMMIT_START_WRITEBACK;
using nbio_detail::COMMIT_SYNC_DIR;
using nbio_detail::STATE_FRESH;
using nbio_detail::STATE_FRESH_AT_START;
using nbio_detail::STATE_IDLE;
using nbio_detail::STATE_READING;
using nbio_detail::STATE_WRITING;

constexpr unsigned mode_count = 6;

// The steps of a running mode-6 write around its data.
// PHASE_PREPARE and PHASE_DISCARD are an engine's alone: the stream calls
// make the temporary file in nbio_begin_write and remove it in the call that
// fails.
enum : int8_t {
  PHASE_PREPARE,
  PHASE_DATA,
  PHASE_FLUSH,
  PHASE_SYNC,
  PHASE_RENAME,
  PHASE_SYNC_DIR,
  PHASE_DISCARD,
  PHASE_CHAIN  // an engine makes the sync, the rename and the directory sync in one go
};

bool is_busy(const nbio_t *handle) { return handle->state >= 0; }

[[noreturn]] void misuse(const char *message) {
  // Standard output may be a pipe or a file; abort() does not flush it.
  std::puts(message);
  std::fflush(stdout);
  std::abort();
}

// A reading mode's buffer is allocated without clearing, since a read
// usually fills all of it and clearing first would cost a pass over memory
// the allocator may hand back already faulted in (about 10 us per MiB here).
// Whatever no read reached is cleared the moment the buffer is handed out,
// written or grown, so no byte of an earlier allocation can reach the caller
// or a file.
void settle(nbio_t *handle) {
  if (handle->atomic) return;
  if (handle->state == STATE_READING && handle->progress > handle->filled) handle->filled = handle->progress;
  if (handle->filled >= handle->len) return;
  std::memset(static_cast<char *>(handle->data) + handle->filled, 0, handle->len - handle->filled);
  handle->filled = handle->len;
}

void finish(nbio_t *handle) {
  settle(handle);
  handle->state = STATE_IDLE;
  handle->on_backend = false;
  handle->progress = handle->len;
}

// Grows a buffer of `old_len` bytes to `len`, the new bytes zero. Growth to
// more than twice the length takes a fresh calloc block and copies the old
// bytes: a large block comes as the kernel's zeroed pages, left untouched
// until the caller fills them, where clearing a realloc'd tail would touch
// every new page twice (1 MiB to 64 MiB: about a fifth faster). Smaller
// growth keeps realloc, which moves a large block by remapping instead of
// copying it (64 MiB to 128 MiB: twice as fast), and clears the tail.
void *grow(void *data, size_t old_len, size_t len) {
  if (len - old_len > old_len) {
    void *fresh = std::calloc(len, 1);
    if (!fresh) return nullptr;
    if (old_len > 0) std::memcpy(fresh, data, old_len);
    std::free(data);
    return fresh;
  }
  void *grown = std::realloc(data, len);
  if (grown) std::memset(static_cast<char *>(grown) + old_len, 0, len - old_len);
  return grown;
}

// Ends the transfer with `error`; the progress stays at the bytes moved.
void fail(nbio_t *handle, int error) {
  handle->error = error;
  settle(handle);
  handle->state = STATE_IDLE;
  handle->on_backend = false;
}

// Closes the handle's file, stream or bare descriptor, in place.
void close_file(nbio_t *handle) {
  if (handle->f) std::fclose(handle->f);
  else nbio_os_close_descriptor(handle->fd);
  handle->f = nullptr;
  handle->fd = -1;
}

// False, the transfer ended, when the stream of a handle just made busy
// cannot be rewound, unless it is known to stand `at_start`: it would move
// bytes to the wrong offsets (or cannot flush what an earlier failed write
// left in it).
bool rewound(nbio_t *handle, bool at_start) {
  std::clearerr(handle->f);
  if (at_start || std::fseek(handle->f, 0, SEEK_SET) == 0) return true;
  fail(handle, errno != 0 ? errno : EIO);
  return false;
}

// Gives the transfer of a handle just made busy to the back end where it
// takes it, else to the stream calls. A bare descriptor gets its stream
// only then: the engines move bytes at offsets of their own, so the
// descriptor still stands where it was opened, at the start of a regular
// file.
void start(nbio_t *handle, bool at_start) {
  if (handle->f && !rewound(handle, at_start)) return;
  handle->on_backend = handle->backend && handle->backend->begin(handle);
  if (handle->on_backend || handle->f) return;
  if (!nbio_stream_made(handle)) {
    fail(handle, errno != 0 ? errno : ENOMEM);
    return;
  }
  rewound(handle, at_start);
}

bool reads(unsigned mode) {
  return mode != NBIO_MODE_WRITE && mode != NBIO_MODE_WRITE_WHOLE && mode != NBIO_MODE_WRITE_ATOMIC;
}

void begin(nbio_t *handle, int8_t state, const char *busy_message) {
  if (!handle) return;
  if (is_busy(handle)) misuse(busy_message);
  handle->error = 0;
  handle->progress = 0;
  if (handle->open_error != 0) {
    fail(handle, handle->open_error);
    return;
  }
  if (handle->opening) {
    // The transfer starts at the call that finds the open answered.
    handle->state = state;
    handle->phase = PHASE_DATA;
    handle->on_backend = false;
    handle->begin_pending = true;
    if (state == STATE_READING && reads(static_cast<unsigned>(handle->mode)) && !handle->data &&
        handle->backend->read_with_open)
      handle->backend->read_with_open(handle);
    return;
  }
  if (!handle->f && handle->fd < 0) {
    // A mode-6 handle between saves holds no file: nothing can be read.
    fail(handle, EBADF);
    return;
  }
  if (state == STATE_WRITING) settle(handle);
  const bool at_start = handle->state == STATE_FRESH_AT_START;
  handle->state = state;
  handle->phase = PHASE_DATA;
  start(handle, at_start);
}

// Mode 4: the whole buffer in one call. A short write leaves the handle busy
// for the caller to retry or cancel.
bool write_whole(nbio_t *handle) {
  if (!nbio_stream_write_whole(handle)) return false;
  handle->error = 0;
  finish(handle);
  return true;
}

// Mode 3: the whole buffer in one call; a short read ends the transfer with
// the error set, as a short step does.
bool read_whole(nbio_t *handle) {
  if (nbio_stream_read_whole(handle)) finish(handle);
  else fail(handle, handle->error);
  return true;
}

bool step(nbio_t *handle) {
  if (!nbio_stream_move_step(handle)) {
    fail(handle, handle->error);
    return true;
  }
  if (handle->progress < handle->len) return false;
  if (handle->state == STATE_WRITING && !nbio_stream_flush(handle)) {
    fail(handle, handle->error);
    return true;
  }
  finish(handle);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// NBIO_MODE_WRITE_ATOMIC: a write replaces the target through a temporary
// file in the same directory. The data steps fill the temporary file exactly
// as mode 1 fills its file, with the same calls; then four commit steps of
// their own follow, so no call both moves data and waits for the device:
// flush the stream and start the device writes, sync the temporary file,
// rename it over the target, fsync the directory. Until the rename the
// target is untouched; a failed, cancelled or freed transfer unlinks the
// temporary file.
//
// How the temporary file is made, held and found again after a crash is the
// system's part (nbio_os.hpp); the steps are the same everywhere.
//
// A handle on an engine makes the temporary file there too, at its first
// step, and removes it there, so that no call but nbio_open and nbio_free
// waits for the device. It makes the sync, the rename and the directory
// sync as one chain, handed out in the call that finds the data moved (the
// stream's flush has nothing to write then, and each piece started its own
// writeback): each call starts as the one before ends, not at the next
// step, which would cost a save a step a call however fast the device. A
// failed save is reported once its removal is done, as on the stream
// calls: when nbio_iterate returns true with the error, the temporary file
// is gone. A cancel cannot wait so: it hands the removal to
// the engine and returns idle, and the next save's first step, nbio_free and
// nbio_take wait for it.
//
// The handle's stream is open on the temporary file from its creation until
// its rename or removal, and null in between, so an idle handle holds no
// file open for writing (which would keep a read-only remount busy, or make
// running a freshly saved program fail with ETXTBSY).
// ---------------------------------------------------------------------------

namespace {


// Closes the stream of a save whose rename is done: it is the target's.
void close_renamed(nbio_t *handle) {
  if (handle->f) std::fclose(handle->f);
  handle->f = nullptr;
}

// One commit call, on the handle's back end where it takes them (then
// perhaps still in flight), else in place; 0 or the errno.
int commit(nbio_t *handle, commit_call call) {
  if (handle->backend) {
    const int got = handle->backend->commit(handle, call);
    if (got != COMMIT_BY_CALLER) return got;
  }
  if (call == COMMIT_PREPARE_TEMP) return nbio_os_prepare_temp(handle->atomic, &handle->f, &handle->metadata_changed);
  if (call == COMMIT_OPEN)
    return nbio_os_open_deferred(handle->open_name, static_cast<unsigned>(handle->mode), &handle->f, &handle->fd,
                                 &handle->open_len, &handle->open_at_start, &handle->device, &handle->atomic);
  if (call == COMMIT_SYNC_DIR) close_renamed(handle);
  const int got = nbio_os_commit(handle->atomic, handle->f, call);
  if (call == COMMIT_RENAME && got == 0) close_renamed(handle);
  return got;
}

// Removes and closes the temporary file, if there is one: on the engine
// where the handle has one, else in place.
void discard_temp(nbio_t *handle) {
  if (!handle->f) return;
  if (handle->backend) {
    const int got = handle->backend->commit(handle, COMMIT_DISCARD_TEMP);
    if (got != COMMIT_BY_CALLER) {
      handle->f = nullptr;
      handle->removing_temp = got == COMMIT_IN_FLIGHT;
      return;
    }
  }
  nbio_os_discard_temp(handle->atomic, handle->f);
  handle->f = nullptr;
}

// True once no removal handed to the engine is still running. A child of
// fork() is told COMMIT_BY_CALLER: the removal is the parent's, whose
// workers make it.
bool temp_removed(nbio_t *handle) {
  if (!handle->removing_temp) return true;
  if (handle->backend->commit(handle, COMMIT_DISCARD_TEMP) == COMMIT_IN_FLIGHT) return false;
  handle->removing_temp = false;
  return true;
}

// nbio_free and nbio_take may wait: the temporary file must be gone, and
// the engine done with the handle, before either frees it.
void wait_for_removal(nbio_t *handle) {
  while (!temp_removed(handle)) handle->backend->wait(handle, 100);
}

// Ends the save with `error` once its temporary file is gone: at once on the
// stream calls, at a later step where the engine removes it.
bool fail_atomic(nbio_t *handle, int error) {
  discard_temp(handle);
  if (!handle->removing_temp) {
    fail(handle, error);
    return true;
  }
  handle->failure = error;
  handle->phase = PHASE_DISCARD;
  return false;
}

// A child of fork() holds a copy of its parent's temporary file: the name,
// the stream and the lock, which the parent holds as well (the lock is the
// open file's, and the parent keeps it open). The child never writes,
// renames or removes that file: it closes its copy of the stream, leaves
// any removal to the parent's engine, and forgets its copy of the engine's
// requests. With `restart`, a busy copy of a save starts over through a
// temporary file of its own, with the bytes of its own copy of the buffer;
// without, the caller ends or frees the copy.
void adopt_in_child(nbio_t *handle, bool restart) {
  if (handle->generation == nbio_fork_generation()) return;
  handle->generation = nbio_fork_generation();
  if (handle->f) std::fclose(handle->f);
  handle->f = nullptr;
  handle->removing_temp = false;
  if (!is_busy(handle)) return;
  if (handle->backend) handle->backend->cancel(handle);
  handle->on_backend = false;
  if (!restart) return;
  handle->error = 0;
  handle->progress = 0;
  handle->phase = PHASE_PREPARE;
  if (handle->backend) return;
  const int got = commit(handle, COMMIT_PREPARE_TEMP);
  if (got != 0) {
    fail(handle, got);
    return;
  }
  handle->phase = PHASE_DATA;
  start(handle, false);
}

// On the stream calls a handle whose last temporary file was renamed or
// removed gets a new one before start() rewinds it; one that cannot be made
// ends the write at once. On an engine the handle is busy from here, and
// its first step asks the engine for the file.
void begin_atomic_write(nbio_t *handle, const char *busy_message) {
  if (is_busy(handle)) misuse(busy_message);
  if (handle->open_error != 0) {
    handle->progress = 0;
    fail(handle, handle->open_error);
    return;
  }
  adopt_in_child(handle, false);
  if (!handle->backend) {
    const int got = commit(handle, COMMIT_PREPARE_TEMP);
    if (got != 0) fail(handle, got);
    else begin(handle, STATE_WRITING, busy_message);
    handle->phase = PHASE_DATA;
    return;
  }
  handle->error = 0;
  handle->progress = 0;
  handle->state = STATE_WRITING;
  handle->on_backend = false;
  handle->phase = PHASE_PREPARE;
}

bool atomic_data_moved(nbio_t *handle);

// The engine's first step of a save: the last removal done, then the
// temporary file made, the data are handed to the engine.
bool atomic_prepare_step(nbio_t *handle) {
  if (!temp_removed(handle)) return false;
  const int got = commit(handle, COMMIT_PREPARE_TEMP);
  if (got == COMMIT_IN_FLIGHT) return false;
  if (got != 0) return fail_atomic(handle, got);
  handle->phase = PHASE_DATA;
  start(handle, false);
  // The first pieces go out in this call: a save would otherwise lose a
  // step here.
  if (handle->on_backend && handle->backend->step(handle)) return atomic_data_moved(handle);
  return !is_busy(handle);
}

// A failed save's temporary file is gone: the failure is reported now.
bool atomic_discard_step(nbio_t *handle) {
  if (!temp_removed(handle)) return false;
  fail(handle, handle->failure);
  return true;
}

// One data step, moved as in mode 1 and nothing more. Even advice to start
// the device writes (sync_file_range) waits while the device's queue is
// full, for as long as the device needs, so it is left to the first commit
// step.
bool atomic_data_step(nbio_t *handle) {
  if (!nbio_stream_move_step(handle)) return fail_atomic(handle, handle->error);
  if (handle->progress == handle->len) handle->phase = PHASE_FLUSH;
  return false;
}

// The chain's answer: a failure before the rename leaves the target as it
// was; once renamed (the engine then closed the stream) the target holds
// the new content, and an error says only that the rename may not survive a
// power loss. A file system that cannot sync a directory at all answers
// EINVAL: nothing more to do.
bool chain_step(nbio_t *handle) {
  const int got = handle->backend->commit(handle, nbio_detail::COMMIT_CHAIN);
  if (got == COMMIT_IN_FLIGHT) return false;
  if (handle->f) return fail_atomic(handle, got);
  handle->error = got == EINVAL ? 0 : got;
  finish(handle);
  return true;
}

bool atomic_phase_step(nbio_t *handle);

// The engine has moved a save's data, or failed: the commit calls follow,
// the first handed out in this call.
bool atomic_data_moved(nbio_t *handle) {
  handle->on_backend = false;
  if (handle->error != 0) return fail_atomic(handle, handle->error);
  handle->phase = PHASE_FLUSH;
  return atomic_phase_step(handle);
}

bool atomic_phase_step(nbio_t *handle) {
  switch (handle->phase) {
    case PHASE_PREPARE:
      return atomic_prepare_step(handle);
    case PHASE_DISCARD:
      return atomic_discard_step(handle);
    case PHASE_CHAIN:
      return chain_step(handle);
    case PHASE_DATA:
      return atomic_data_step(handle);
    case PHASE_FLUSH:
      if (!nbio_stream_flush(handle)) return fail_atomic(handle, handle->error);
      if (handle->backend && handle->backend->commit(handle, nbio_detail::COMMIT_CHAIN) == COMMIT_IN_FLIGHT) {
        handle->phase = PHASE_CHAIN;
        return false;
      }
      // Starting the device writes here leaves the sync step only the rest
      // to wait for. It is advice: its result does not matter.
      if (commit(handle, COMMIT_START_WRITEBACK) == COMMIT_IN_FLIGHT) return false;
      break;
    case PHASE_SYNC: {
      // fdatasync need not make a change of mode or owner durable; the
      // rename must not publish the content under the creation's bits.
      const int got = commit(handle, handle->metadata_changed ? COMMIT_FSYNC : COMMIT_FDATASYNC);
      if (got == COMMIT_IN_FLIGHT) return false;
      if (got != 0) return fail_atomic(handle, got);
      break;
    }
    case PHASE_RENAME: {
      const int got = commit(handle, COMMIT_RENAME);
      if (got == COMMIT_IN_FLIGHT) return false;
      if (got != 0) return fail_atomic(handle, got);
      break;
    }
    default: {
      // The target already holds the new content; an error here says only
      // that the rename may not survive a power loss. A file system that
      // cannot sync a directory at all answers EINVAL: nothing more to do.
      const int got = commit(handle, COMMIT_SYNC_DIR);
      if (got == COMMIT_IN_FLIGHT) return false;
      handle->error = got == EINVAL ? 0 : got;
      finish(handle);
      return true;
    }
  }
  ++handle->phase;
  return false;
}

// Fills in a handle that owns `f` and `data` of `len` bytes; `flags` is what
// nbio_open was given, its mode bits included.
void set_up_handle(nbio_t *handle, FILE *f, void *data, size_t len, int8_t state, unsigned flags,
                   nbio_atomic *atomic) {
  handle->f = f;
  handle->fd = -1;
  handle->data = data;
  handle->progress = len;
  handle->len = len;
  handle->state = state;
  handle->mode = static_cast<int8_t>(flags & ~(NBIO_ASYNC | NBIO_DEFER_OPEN));
  handle->on_backend = false;
  handle->on_workers = false;
  handle->phase = PHASE_DATA;
  handle->metadata_changed = false;
  handle->removing_temp = false;
  handle->error = 0;
  handle->failure = 0;
  handle->generation = nbio_fork_generation();
  handle->opening = false;
  handle->begin_pending = false;
  handle->open_error = 0;
  handle->open_name = nullptr;
  handle->open_len = 0;
  handle->open_data = nullptr;
  handle->read_withdrawn = false;
  handle->open_at_start = false;
  handle->device = 0;
  handle->atomic = atomic;
  handle->filled = 0;
  handle->backend = nullptr;
  handle->ring = nullptr;
  handle->workers = nullptr;
  if (flags & NBIO_ASYNC) nbio_engine_attach(handle);
}

// ---------------------------------------------------------------------------
// NBIO_DEFER_OPEN: nbio_open hands the open to the engine and returns; the
// call that finds it answered takes what it opened and starts the begin
// that waited for it. Until then nothing but that open was handed out, so
// a cancel has nothing to take back and a free hands the open over to the
// engine, which closes what it opens.
// ---------------------------------------------------------------------------

// True when the bytes the engine read with the open are the read that
// waited for it: a read still begun, into a handle without a buffer, and
// never cancelled since the engine may have read.
bool read_came_with_open(const nbio_t *handle) {
  return handle->open_data && handle->begin_pending && handle->state == STATE_READING && !handle->data &&
         !handle->read_withdrawn;
}

// Takes what the open made: a reading mode's buffer gets the file's length
// (a resize before the answer may have made it longer already). A block
// the engine read the file into is kept for after_open, where it becomes
// the buffer and ends the read; one no read waits for is freed.
void adopt_open(nbio_t *handle, int error) {
  handle->opening = false;
  std::free(handle->open_name);
  handle->open_name = nullptr;
  if (error == 0 && read_came_with_open(handle)) return;
  std::free(handle->open_data);
  handle->open_data = nullptr;
  if (error == 0 && reads(static_cast<unsigned>(handle->mode)) && handle->open_len > handle->len) {
    void *data = handle->data ? grow(handle->data, handle->len, handle->open_len) : std::malloc(handle->open_len);
    if (!data) {
      close_file(handle);
      error = ENOMEM;
    } else {
      if (handle->data) handle->filled = handle->open_len;
      handle->data = data;
      handle->len = handle->open_len;
      // A handle not busy reports its length as its progress.
      if (!is_busy(handle)) handle->progress = handle->len;
    }
  }
  handle->open_error = error;
  if (error == 0 && handle->state == STATE_FRESH && handle->open_at_start) handle->state = STATE_FRESH_AT_START;
}

// True once the open is answered, the handle then open or holding the
// open's errno.
bool open_answered(nbio_t *handle) {
  if (!handle->opening) return true;
  const int got = commit(handle, COMMIT_OPEN);
  if (got == COMMIT_IN_FLIGHT) return false;
  adopt_open(handle, got);
  return true;
}

// The first call after the answer: a failed open ends what waited for it;
// a begin that waited starts now, or is over where its read came with the
// answer. True when the call is over.
bool after_open(nbio_t *handle) {
  if (handle->open_error != 0) {
    handle->begin_pending = false;
    if (is_busy(handle)) {
      fail(handle, handle->open_error);
    } else {
      handle->error = handle->open_error;
      handle->state = STATE_IDLE;
    }
    return true;
  }
  if (!handle->begin_pending) return false;
  handle->begin_pending = false;
  if (handle->open_data) {
    handle->data = handle->open_data;
    handle->len = handle->filled = handle->open_len;
    handle->open_data = nullptr;
    finish(handle);
    return true;
  }
  if (handle->state == STATE_WRITING) settle(handle);
  // The stream was opened for this answer: a regular file's stands at 0.
  start(handle, handle->open_at_start);
  return !is_busy(handle);
}

// nbio_free or nbio_take before the answer.
void forget_open(nbio_t *handle) {
  if (!handle->backend->abandon_open(handle)) {
    std::free(handle->open_name);
    std::free(handle->open_data);
  }
  handle->open_name = nullptr;
  handle->open_data = nullptr;
  handle->opening = false;
}

nbio_t *open_deferred(const char *filename, unsigned flags) {
  char *name = nbio_os_absolute_name(filename);
  if (!name) return nullptr;
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  if (!handle) {
    std::free(name);
    errno = ENOMEM;
    return nullptr;
  }
  if ((flags & ~(NBIO_ASYNC | NBIO_DEFER_OPEN)) == NBIO_MODE_WRITE_ATOMIC) nbio_watch_forks();
  set_up_handle(handle, nullptr, nullptr, 0, STATE_FRESH, flags, nullptr);
  handle->open_name = name;
  handle->opening = true;
  if (handle->backend) {
    const int got = commit(handle, COMMIT_OPEN);
    if (got != COMMIT_IN_FLIGHT) adopt_open(handle, got);
    return handle;
  }
  // No engine: the open is made here, as without the flag.
  std::free(handle);
  nbio_t *opened = nbio_open(name, flags & ~NBIO_DEFER_OPEN);
  const int saved = errno;
  std::free(name);
  errno = saved;
  return opened;
}

nbio_t *open_atomic(const char *filename, unsigned flags) {
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  if (!handle) {
    errno = ENOMEM;
    return nullptr;
  }
  nbio_watch_forks();
  nbio_atomic *atomic = nbio_os_atomic_open(filename);
  FILE *f = atomic ? nbio_os_create_temp(atomic) : nullptr;
  if (!f) {
    const int saved = errno != 0 ? errno : ENOMEM;
    if (atomic) nbio_os_atomic_free(atomic);
    std::free(handle);
    errno = saved;
    return nullptr;
  }
  nbio_os_sweep_stale_temps(atomic);
  set_up_handle(handle, f, nullptr, 0, STATE_FRESH, flags, atomic);
  return handle;
}

// Removes the temporary file in place, if there is one.
void release_atomic_stream(nbio_t *handle) {
  if (handle->f) nbio_os_discard_temp(handle->atomic, handle->f);
  handle->f = nullptr;
}

// The back end is gone by now: a temporary file no save used is removed in
// place.
void release_atomic(nbio_t *handle) {
  release_atomic_stream(handle);
  nbio_os_atomic_free(handle->atomic);
}

// A close that may wait for a server or a FUSE daemon is made by a worker,
// which closes streams alone. Others stay here, where they take
// microseconds and leave no descriptor open past the call (an unmount right
// after it finds none).
void close_on_handle(nbio_t *handle) {
  if (handle->backend && nbio_os_close_may_wait(nbio_descriptor_of(handle), handle->device) &&
      nbio_stream_made(handle) && nbio_workers_close_later(handle->f)) {
    handle->f = nullptr;
    return;
  }
  close_file(handle);
}

// The end of a handle that is not busy, for nbio_free and nbio_take alike:
// the back end, the temporary file, the stream and the handle go; the
// buffer is returned for the caller to free or hand out.
void *close_handle(nbio_t *handle) {
  if (handle->opening) forget_open(handle);
  if (handle->atomic) {
    adopt_in_child(handle, false);
    wait_for_removal(handle);
  }
  if (handle->backend) handle->backend->release(handle);
  if (handle->atomic) release_atomic(handle);
  if (handle->f || handle->fd >= 0) close_on_handle(handle);
  void *data = handle->data;
  std::free(handle);
  return data;
}

}  // namespace

extern "C" {

nbio_t *nbio_open(const char *filename, unsigned flags) {
  const unsigned mode = flags & ~(NBIO_ASYNC | NBIO_DEFER_OPEN);
  const bool deferred = (flags & NBIO_DEFER_OPEN) != 0;
  if ((mode >= mode_count && mode != NBIO_MODE_WRITE_ATOMIC) || !filename || (deferred && !(flags & NBIO_ASYNC))) {
    errno = EINVAL;
    return nullptr;
  }
  if (deferred) return open_deferred(filename, flags);
  if (mode == NBIO_MODE_WRITE_ATOMIC) return open_atomic(filename, flags);

  size_t len = 0;
  bool at_start = false;
  uint64_t device = 0;
  const int fd = nbio_os_open_descriptor(filename, mode, &len, &at_start, &device);
  if (fd < 0) return nullptr;
  void *data = nullptr;
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  // No huge-page advice for the buffer, though it would cut the page faults
  // of a fresh buffer 512-fold: where the kernel hands free 2 MiB blocks back
  // to a hypervisor, each fresh huge page costs milliseconds of host faults,
  // and advised loads ran three times slower with steps of 6 ms.
  if (!handle || (len > 0 && !(data = std::malloc(len)))) {
    std::free(handle);
    nbio_os_close_descriptor(fd);
    errno = ENOMEM;
    return nullptr;
  }
  set_up_handle(handle, nullptr, data, len, at_start ? STATE_FRESH_AT_START : STATE_FRESH, flags, nullptr);
  handle->fd = fd;
  handle->device = device;
  // A handle on the stream calls alone has its stream from the start.
  if (handle->backend || nbio_stream_made(handle)) return handle;
  const int error = errno;
  nbio_free(handle);
  errno = error;
  return nullptr;
}

void nbio_begin_read(nbio_t *handle) {
  begin(handle, STATE_READING, "ERROR - attempted file read operation while busy");
}

void nbio_begin_write(nbio_t *handle) {
  const char *busy_message = "ERROR - attempted file write operation while busy";
  if (handle && handle->mode == NBIO_MODE_WRITE_ATOMIC) begin_atomic_write(handle, busy_message);
  else begin(handle, STATE_WRITING, busy_message);
}

bool nbio_iterate(nbio_t *handle) {
  if (!handle) return false;
  if (handle->opening || handle->begin_pending || (handle->open_error != 0 && is_busy(handle))) {
    if (!open_answered(handle)) return false;
    if (after_open(handle)) return true;
  }
  if (handle->atomic) adopt_in_child(handle, true);
  if (handle->on_backend) {
    if (!handle->backend->step(handle)) return false;
    if (handle->atomic && handle->state == STATE_WRITING) return atomic_data_moved(handle);
    if (handle->error != 0) {
      fail(handle, handle->error);
      return true;
    }
    // A large write's pieces started their own writeback (see
    // nbio_piece_starts_writeback): nbio_free's close has none left to start.
    finish(handle);
    return true;
  }
  if (handle->state == STATE_READING && handle->mode == NBIO_MODE_READ_WHOLE) return read_whole(handle);
  if (handle->state == STATE_WRITING && handle->mode == NBIO_MODE_WRITE_WHOLE) return write_whole(handle);
  if (handle->state == STATE_WRITING && handle->atomic) return atomic_phase_step(handle);
  if (is_busy(handle)) return step(handle);
  settle(handle);
  handle->state = STATE_IDLE;
  return true;
}

void nbio_resize(nbio_t *handle, size_t len) {
  if (!handle) return;
  if (is_busy(handle)) misuse("ERROR - attempted file resize operation while busy");
  if (len < handle->len) misuse("ERROR - attempted file shrink operation, not implemented");
  settle(handle);
  if (len > handle->len) {
    void *grown = grow(handle->data, handle->len, len);
    if (!grown) {
      handle->error = ENOMEM;
      finish(handle);
      return;
    }
    handle->data = grown;
    handle->len = len;
    handle->filled = len;
  }
  finish(handle);
}

void *nbio_get_ptr(nbio_t *handle, size_t *len) {
  if (!handle) return nullptr;
  if (len) *len = handle->len;
  return handle->state == STATE_IDLE ? handle->data : nullptr;
}

void nbio_cancel(nbio_t *handle) {
  if (!handle) return;
  if (!is_busy(handle)) {
    settle(handle);
    handle->state = STATE_IDLE;
    return;
  }
  if (handle->opening) {
    // Nothing but the open was handed out, and the open goes on. A read
    // the engine makes with it is older than any read begun from now on.
    handle->begin_pending = false;
    handle->read_withdrawn = true;
    finish(handle);
    return;
  }
  if (handle->atomic) adopt_in_child(handle, false);
  if (handle->backend) handle->backend->cancel(handle);
  if (handle->state == STATE_WRITING && handle->atomic) {
    // Once the rename's step has begun, the stream may be open on the
    // target itself: it is closed here, where the cancel waited for the
    // rename anyway, so that the handle holds no replaced file open
    // (Windows would refuse others' opens of it). A chain that renamed
    // closed the stream itself; one stopped before gave it back, and its
    // temporary file goes.
    if (handle->phase == PHASE_RENAME) release_atomic_stream(handle);
    else if (handle->phase == PHASE_SYNC_DIR) close_renamed(handle);
    else discard_temp(handle);
  }
  finish(handle);
}

void nbio_free(nbio_t *handle) {
  if (!handle) return;
  if (is_busy(handle)) misuse("ERROR - attempted free() while busy");
  const bool async = handle->backend != nullptr;
  const size_t len = handle->len;
  void *data = close_handle(handle);
  // Unmapping a large buffer waits on the caller's thread for tens of ms.
  if (!async || !nbio_workers_free_later(data, len)) std::free(data);
}

void *nbio_take(nbio_t *handle, size_t *len) {
  if (!handle) return nullptr;
  if (is_busy(handle)) misuse("ERROR - attempted file take operation while busy");
  // A buffer of length 0 has no block; the caller gets one all the same,
  // so that null always means failure. It is had before anything changes.
  void *empty = nullptr;
  if (!handle->data && !(empty = std::malloc(1))) {
    errno = ENOMEM;
    return nullptr;
  }
  settle(handle);
  const size_t taken_len = handle->len;
  void *data = close_handle(handle);
  if (len) *len = taken_len;
  return data ? data : empty;
}

void nbio_release(void *buffer) { std::free(buffer); }

// Built on the public calls alone: it waits, so the loop is the caller's
// loop run to the end. A read never stalls as a whole-file write can, but a
// transfer that did (busy with its error set) would spin here for ever: it
// is cancelled and its error returned.
void *nbio_load(const char *filename, size_t *len) {
  // The open is made here: the call waits anyway, and an open on the engine
  // would only add a thread's round trip (a quarter of the speed on warm
  // small files).
  nbio_t *handle = nbio_open(filename, NBIO_MODE_READ_WHOLE | NBIO_ASYNC);
  if (!handle) return nullptr;
  nbio_begin_read(handle);
  while (!nbio_iterate(handle) && nbio_get_error(handle) == 0) nbio_wait(handle, 100);
  int error = nbio_get_error(handle);
  nbio_cancel(handle);
  void *data = error == 0 ? nbio_take(handle, len) : nullptr;
  if (!data) {
    if (error == 0) error = errno;
    nbio_free(handle);
    errno = error;
  }
  return data;
}

int nbio_version(void) { return NBIO_VERSION; }

void nbio_wait(nbio_t *handle, unsigned timeout_ms) {
  if (handle && (is_busy(handle) || handle->opening) && handle->backend) handle->backend->wait(handle, timeout_ms);
}

int nbio_get_error(nbio_t *handle) { return handle ? handle->error : 0; }

size_t nbio_get_progress(nbio_t *handle) { return handle ? handle->progress : 0; }

bool nbio_is_async(nbio_t *handle) { return handle && handle->backend; }

}  // extern "C"
