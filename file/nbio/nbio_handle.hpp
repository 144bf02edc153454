// SPDX-License-Identifier: MIT
// The handle as every back end sees it. The front end keeps the states, the
// withholding of the buffer, the misuse checks, the error and the progress;
// a back end only moves bytes, through the table a handle points at.
#pragma once

#include "nbio.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct nbio_atomic;
struct nbio_ring;
struct nbio_workers;
namespace nbio_detail {
struct pieces;
}

namespace nbio_detail {

// Fresh with the stream known to stand at offset 0 of a regular file, so the
// first begin need not rewind it.
constexpr int8_t STATE_FRESH_AT_START = -3;
constexpr int8_t STATE_FRESH = -2;
constexpr int8_t STATE_IDLE = -1;
constexpr int8_t STATE_READING = 0;
constexpr int8_t STATE_WRITING = 1;

// The calls of a mode-6 save after its data, each one step of its own. Once
// renamed, the handle's stream is the target's, and is closed: by a rename
// that succeeds, else by the directory sync before it syncs. Either call
// takes the stream when it is handed out, and gives it back unless it
// closed it. No ring closes a stream: its renames leave the close to the
// directory sync, which it hands to the workers.
enum commit_call : uint8_t { COMMIT_START_WRITEBACK, COMMIT_FDATASYNC, COMMIT_FSYNC, COMMIT_RENAME, COMMIT_SYNC_DIR };
// The temporary file's own calls, which no ring makes (it has no call that
// creates a file and locks it): the workers make them, or the caller. They
// are values of the type outside its list, so that an engine's switch over
// the calls it makes itself need not name them.
//
// Creates the temporary file where the handle has none and gives it the
// target's permissions: once answered, the handle's stream is that file
// (null when the call failed, which leaves no temporary file behind) and
// metadata_changed says whether the permissions were set.
constexpr commit_call COMMIT_PREPARE_TEMP = static_cast<commit_call>(COMMIT_SYNC_DIR + 1);
// Removes and closes the handle's temporary file: the call takes the stream
// when it is handed out, and the front end forgets it. Asked again with no
// stream, it gives whether that removal is done.
constexpr commit_call COMMIT_DISCARD_TEMP = static_cast<commit_call>(COMMIT_SYNC_DIR + 2);
// Opens the file of a handle opened with NBIO_DEFER_OPEN, by the name and
// mode the handle holds: once answered, the handle's stream (and for mode
// 6 its atomic state and temporary file) are set, open_len and
// open_at_start say what the open measured, and open_data holds the file's
// open_len bytes where the engine also read them (see read_with_open).
constexpr commit_call COMMIT_OPEN = static_cast<commit_call>(COMMIT_SYNC_DIR + 3);
// The sync (fsync where metadata_changed is set, else fdatasync), the
// rename and the directory sync in one job of the engine, each call made as
// the one before ends, so a save waits one step for all three and not a
// step for each. It stops at a call that fails, and after the call running
// when a cancel comes; its result is the last call's. It takes the stream
// as the rename does: once answered, a null stream says the rename was
// made. An engine that cannot chain answers COMMIT_BY_CALLER, and the
// calls are then made one a step.
constexpr commit_call COMMIT_CHAIN = static_cast<commit_call>(COMMIT_SYNC_DIR + 4);
constexpr bool is_temp_file_call(commit_call call) {
  return call == COMMIT_PREPARE_TEMP || call == COMMIT_DISCARD_TEMP || call == COMMIT_OPEN;
}
// What a back end's commit gives instead of a result.
constexpr int COMMIT_IN_FLIGHT = -1;  // the kernel still works on it: ask again at the next step
constexpr int COMMIT_BY_CALLER = -2;  // the back end cannot take it: make the call in place

// The functions a back end adds to the stream calls every handle has. The
// front end calls begin after it has rewound the stream and marked the
// handle busy with the progress and the error at 0; step while the transfer
// that begin took runs, returning true once it is over, with the error set
// if it failed and the progress at the bytes it moved (the front end then
// makes the handle idle); cancel on any busy handle, which must return only
// when the kernel holds nothing of it (no request on the buffer, no commit
// call, but a removal of the temporary file, which the front end waits for
// before the handle's next save and its end); commit for each commit call
// of a mode-6 save, which gives 0 or an errno once the call is done; release
// when the handle is freed.
struct backend {
  // True when the back end takes this transfer; false leaves it to the
  // stream calls.
  bool (*begin)(nbio_t *handle);
  bool (*step)(nbio_t *handle);
  void (*cancel)(nbio_t *handle);
  int (*commit)(nbio_t *handle, commit_call call);
  void (*release)(nbio_t *handle);
  // A COMMIT_OPEN unanswered when the handle is freed: true when the
  // engine took it over (it closes what it opens, removes a temporary
  // file, frees its own state and the handle's open_name); false when
  // nothing is left running, what was opened then on the handle.
  bool (*abandon_open)(nbio_t *handle);
  // Returns once one of the handle's requests has been answered, or after
  // `timeout_ms`; at once when it has none in flight.
  void (*wait)(nbio_t *handle, unsigned timeout_ms);
  // A read was begun before the COMMIT_OPEN was answered, on a handle of a
  // reading mode without a buffer yet: the engine may read the whole file
  // with the open and hand back its bytes in open_data, a block the front
  // end then owns. Null where the engine never does.
  void (*read_with_open)(nbio_t *handle);
};

}  // namespace nbio_detail

struct nbio_t {
  // The handle's file: its stream, or on a handle an engine serves (modes
  // 0-5), its bare descriptor until a call needs the stream calls (fd is -1
  // whenever f is set; nbio_stream_made makes the one of the other).
  // fdopen costs a system call and an allocation a handle, which a warm
  // small file's load otherwise never makes.
  FILE *f;
  int fd;
  void *data;
  size_t progress;
  size_t len;
  int8_t state;
  int8_t mode;
  bool on_backend;  // the running transfer is the back end's, not the stream's
  bool on_workers;  // a ring handle's running transfer went to the workers
  int8_t phase;             // mode 6: the next step of the running write
  bool metadata_changed;    // mode 6: the temporary file was given the target's permissions
  bool removing_temp;       // mode 6: the engine removes a temporary file, perhaps not done yet
  int error;
  int failure;              // mode 6: what a failed save reports once its temporary file is gone
  unsigned generation;      // mode 6: of the process that made the temporary file
  bool opening;             // NBIO_DEFER_OPEN: the engine's open is not answered yet
  bool begin_pending;       // a begin came before the open's answer
  int open_error;           // the deferred open failed so
  char *open_name;          // what the deferred open opens, until it is answered
  size_t open_len;          // what it measured
  void *open_data;          // what it read, if it read the file too: open_len bytes, malloc'd
  bool read_withdrawn;      // a read begun before the answer was cancelled: open_data is stale
  bool open_at_start;
  uint64_t device;          // the file system's, as the open gave it
  nbio_atomic *atomic;                   // NBIO_MODE_WRITE_ATOMIC only, null otherwise
  // Modes 0-5 only: bytes from here to `len` are as malloc left them, and
  // are cleared before anything but a read can reach them. A mode-6 buffer
  // starts empty and only ever grows zeroed.
  size_t filled;
  const nbio_detail::backend *backend;   // null: the stream calls alone
  nbio_ring *ring;                       // the io_uring engine's state
  nbio_workers *workers;                 // the worker engine's state
};

// The engines of a handle opened with NBIO_ASYNC, C names hidden like every
// name but the interface's (the archive must link from C alone). Each
// attach is true when the engine took the handle. nbio_engine_attach picks
// one (the ring where the kernel grants it, else the workers, unless the
// environment says otherwise) and leaves the handle on the stream calls
// when none can take it.
extern "C" bool nbio_uring_attach(nbio_t *handle);
extern "C" bool nbio_workers_attach(nbio_t *handle);
// The ring engine hands the workers what it does not take: take begins the
// transfer there (false when they cannot have it), calls gives the
// workers' functions for the rest of it.
extern "C" bool nbio_workers_take(nbio_t *handle);
// Starts the process's workers, if they are not running yet; false when not
// one can be had.
extern "C" bool nbio_workers_start(void);
// Moves a transfer the ring began to the workers: the pieces `p` it has not
// moved (null for a save's commit calls, which have none); false when the
// workers cannot be had.
extern "C" bool nbio_workers_continue(nbio_t *handle, const nbio_detail::pieces *p);
extern "C" const nbio_detail::backend *nbio_workers_calls(void);
// Hands `data`, a buffer of `len` bytes the caller gives up, to a worker to
// free, where it is large and this process's workers run; false leaves it
// to the caller.
extern "C" bool nbio_workers_free_later(void *data, size_t len);
// Hands `f`, a stream the caller gives up, to a worker to close; false
// leaves it to the caller.
extern "C" bool nbio_workers_close_later(FILE *f);
extern "C" void nbio_engine_attach(nbio_t *handle);
// The descriptor of the handle's file, with or without a stream; -1 when it
// holds none.
extern "C" int nbio_descriptor_of(const nbio_t *handle);
// True once the handle's file has its stream, made now from its bare
// descriptor where it had none; false with errno set when it cannot be made
// (the descriptor is kept then).
extern "C" bool nbio_stream_made(nbio_t *handle);
// Counts the forks this process descends from, 0 in a process that never
// forked (and on Windows, which has no fork); starts counting at the first
// nbio_watch_forks, which every engine and mode-6 open calls before it
// records a generation.
extern "C" void nbio_watch_forks(void);
extern "C" unsigned nbio_fork_generation(void);
