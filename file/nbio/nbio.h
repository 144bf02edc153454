/* SPDX-License-Identifier: MIT */
/*
 * nbio: stepped whole-file I/O.
 *
 * A handle ties one open file to one heap buffer that holds the file's whole
 * content. The caller starts a read or a write and then calls nbio_iterate()
 * once per turn of its own loop; each call moves at most NBIO_STEP_SIZE bytes
 * (or, in the two whole-file modes, everything in one call), so loading or
 * saving a large file never stalls the loop and needs no threads.
 *
 * States of a handle:
 *   fresh    just opened, nothing moved yet; the buffer is withheld
 *   idle     a transfer finished, failed or was cancelled, or the buffer was
 *            resized; the buffer is handed out
 *   reading  busy, file to buffer; the buffer is withheld
 *   writing  busy, buffer to file; the buffer is withheld
 *
 * Every function accepts a null handle and then does nothing. Calling
 * nbio_begin_read(), nbio_begin_write(), nbio_resize(), nbio_take() or
 * nbio_free() on a busy handle, or shrinking a buffer with nbio_resize(), is
 * a programming error: the module prints one line on standard output and
 * calls abort().
 *
 * A handle is used by one thread at a time; distinct handles share nothing.
 */
#ifndef NBIO_NBIO_H
#define NBIO_NBIO_H

#include <stdbool.h>
#include <stddef.h>

/* The library's version, stated here alone: the build, its package and its
 * pkg-config file read it from these lines. */
#define NBIO_VERSION_MAJOR 0
#define NBIO_VERSION_MINOR 2
#define NBIO_VERSION_PATCH 0
/* One number that grows with every release: 0.2.0 gives 200, 1.2.3 10203. */
#define NBIO_VERSION (NBIO_VERSION_MAJOR * 10000 + NBIO_VERSION_MINOR * 100 + NBIO_VERSION_PATCH)

/* Marks the public functions. A shared build hides every other symbol and
 * defines NBIO_SHARED, for itself and for its users; a static build, or this
 * header compiled on its own, needs no mark. */
#ifndef NBIO_API
#if defined(NBIO_SHARED) && defined(_WIN32)
#ifdef NBIO_BUILDING
#define NBIO_API __declspec(dllexport)
#else
#define NBIO_API __declspec(dllimport)
#endif
#elif defined(NBIO_SHARED) && defined(__GNUC__)
#define NBIO_API __attribute__((visibility("default")))
#else
#define NBIO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The opaque handle. */
typedef struct nbio_t nbio_t;

/* Open modes, passed to nbio_open(). */
#define NBIO_MODE_READ 0           /* "rb": length is the file's size; stepped */
#define NBIO_MODE_WRITE 1          /* "wb": creates or truncates; length 0; stepped */
#define NBIO_MODE_READ_WRITE 2     /* "r+b": length is the file's size; stepped */
#define NBIO_MODE_READ_WHOLE 3     /* "rb": a read moves everything in one call */
#define NBIO_MODE_WRITE_WHOLE 4    /* "wb": a write moves everything in one call */
#define NBIO_MODE_READ_WRITE_ALT 5 /* the same as NBIO_MODE_READ_WRITE */
#define NBIO_MODE_WRITE_ATOMIC 6   /* replaces the file atomically; length 0; stepped */

/*
 * Which mode for which job:
 *   load a file            NBIO_MODE_READ (stepped) or NBIO_MODE_READ_WHOLE
 *                          (one call); | NBIO_ASYNC for large files, so the
 *                          kernel waits for the device, not the caller;
 *                          nbio_load() when the caller may simply wait
 *   save a file that must  NBIO_MODE_WRITE_ATOMIC: a crash leaves the old
 *   survive a crash        file or the new one, never a mix
 *   write a new or scratch NBIO_MODE_WRITE (or WRITE_WHOLE): truncates at
 *   file fast              open, so a crash can leave it empty or partial
 *   patch a file in place  NBIO_MODE_READ_WRITE: read, change, write back
 */

/* OR-ed into a mode: the handle's transfers run on an engine (io_uring where
 * the kernel grants it, worker threads elsewhere) so that no call waits for
 * the device (see "Asynchronous handles" below). */
#define NBIO_ASYNC 0x100u

/* OR-ed into a mode with NBIO_ASYNC: nbio_open() checks the mode and the
 * name, copies the name (made absolute, so a later chdir changes nothing)
 * and returns at once; the open itself runs on the engine (on io_uring as
 * OPENAT and STATX requests, on a worker thread otherwise). Until it is
 * answered the handle reports length 0 (or what nbio_resize() gave it) and
 * withholds its buffer; a begin is allowed and runs once the open is
 * answered. A failed open ends the first transfer, or the first
 * nbio_iterate() of a handle not begun, with the open's errno, and so does
 * every later begin: such a handle is only good for nbio_free(). Modes 1
 * and 4 empty the file when the engine opens it, soon after nbio_open()
 * returns and before any byte of the first write, even if the handle is
 * freed first. Without an engine (NBIO_ENGINE=streams) the open is made in
 * nbio_open(), as without the flag. Without NBIO_ASYNC: EINVAL. */
#define NBIO_DEFER_OPEN 0x200u

/*
 * NBIO_MODE_WRITE_ATOMIC: crash-safe saves in steps.
 *
 * Open leaves the named file untouched and creates a temporary file beside
 * it (a hidden name with a random part); it fails, with errno, when that
 * directory cannot be written or read (EACCES: it must be synced after the
 * rename), or when the name is a directory (EISDIR), anything else that
 * is not a regular file (ESPIPE, as in every mode: a FIFO, a device, a
 * socket; on Windows a pipe, a console or NUL) or a file this process may
 * not write. A symbolic link is
 * followed at open: its target is replaced, the link stays. Open also
 * removes the temporary files that earlier saves of the same target left
 * when they died; those of saves still running, in any process, stay.
 *
 * A write fills the temporary file in data steps exactly as mode 1 fills its
 * file (same calls, same nbio_get_ptr behaviour), then takes four more
 * nbio_iterate calls: one to flush and start the device writes, one to sync
 * the temporary file (fsync when it was given the old file's bits, so they
 * are durable too), one to rename it over the target and one to fsync the
 * directory. Only the last returns true (unless the write fails first); from
 * then on the target holds exactly the buffer, with the old target's
 * permission bits (and owner, where the process may set it) or, for a new
 * file, 0666 less the umask. The commit steps come after the byte count is
 * complete, so the progress count equals the length while the handle is
 * still busy: the save is done only when nbio_iterate returns true.
 *
 * A write that fails, or is cancelled before its rename step, leaves the
 * target as it was and removes its temporary file; nbio_free (or nbio_take)
 * removes one that is still unused. An error from the directory sync comes
 * after the rename: the target holds the new content, which may not survive
 * a power loss. The next write makes a new temporary file and a new
 * replacement. A read moves nothing and reports an error, as on a mode-1
 * handle.
 *
 * On Windows the same steps run: the sync is FlushFileBuffers, the rename is
 * MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, and
 * the writeback and directory-sync steps do nothing. A target that another
 * opener holds makes that rename fail; the save then retries with
 * FileRenameInfoEx and POSIX semantics, which replaces the target when every
 * holder shares deletion (nbio's own readers do), without the write-through.
 * Where a holder does not share deletion, or the system refuses that call,
 * the save ends with EBUSY and the old file whole. A read-only target is
 * refused at open (EACCES). The
 * new file keeps the old one's hidden, system and archive attributes, not
 * an ACL set on the old file itself.
 */

/*
 * Asynchronous handles: nbio_open(path, mode | NBIO_ASYNC).
 *
 * The states, the withholding of the buffer, the errors, the progress and
 * the misuse checks are those of every other handle; what changes is that
 * the bytes move on an engine, so that no call waits for the device. Each
 * nbio_iterate() credits what has completed and hands out more, and a
 * transfer returns true on some call, perhaps the first, once every byte
 * has moved or it has failed. How many calls that takes depends on the
 * device, not on the length: a caller relies on nbio_iterate() returning
 * true and on nothing else (the stream's exact step counts are gone, at
 * every length). The whole-file modes 3 and 4 move their buffer over as many
 * calls as the engine needs; a failed mode-4 write still stays busy with its
 * error and starts over on the next call.
 *
 * The engines, per process, serving async handles only (handles opened
 * without the flag start no thread, take no lock and share nothing):
 *   ring     Linux with liburing, where the kernel grants rings: every
 *            transfer runs on one io_uring ring of the process, asked for
 *            at its first async open and set up by the engine's thread
 *            (one descriptor until the process exits),
 *            reads and writes in 1 MiB requests, 64 in flight per
 *            handle (one file's writes run one after another); past 256
 *            requests in flight for the process a handle submits only
 *            while it has none in flight, and 2,048 is the hard cap; a
 *            call on any handle reaps the answers of every handle. The
 *            calls only stage requests: one thread of the engine submits
 *            them, so the kernel runs nothing on the caller's threads (no
 *            EINTR in the caller's own calls).
 *   workers  every transfer where no ring can be had (liburing not built,
 *            rings refused, the ring not made, io_uring_enter refused on
 *            every thread) and on Windows and the other systems, and what
 *            the ring hands over (mode 6's temporary files, large buffers
 *            to free). A thread per core (8 to 16), started as
 *            work comes (none at an open; no call waits for one to run),
 *            blocking every signal, make the positional reads and writes
 *            and the commit calls; they live until the process exits and
 *            need nothing at exit. A short read whose bytes the page cache holds
 *            (64 KiB a call at most) is made in the call itself, with
 *            RWF_NOWAIT, which the kernel refuses rather than wait. On Windows
 *            the file is not opened overlapped, and Windows by its design
 *            runs the calls on one such file one after another, those of
 *            different handles side by side (not tried on Windows itself;
 *            under Wine one handle's calls overlap).
 * The environment variable NBIO_ENGINE ("ring", "workers" or "streams",
 * read at a process's first async open) picks one for every handle;
 * NBIO_NO_URING set to anything but 0 rules the ring out. "streams" puts
 * async handles on the stream calls with the step counts given above.
 *
 * While requests are in flight the buffer is withheld; a failure ends the
 * transfer only once every request is answered, and nbio_cancel() waits for
 * that before it returns (queued requests are dropped at once; one already
 * started finishes first, which takes as long as the device takes for it).
 * One handle's cancel or failure touches only its own requests. Mode 6
 * moves its data on the engine, each piece starting its own writeback, and
 * then makes its commit calls (sync, rename, directory sync) there in that
 * order, one worker making each as the one before ends, over as many calls
 * as they need; a cancel waits for the one running and makes no further
 * one. A write of 1 MiB or more in modes 1 and 4 starts each piece's
 * writeback too, so nbio_free()'s close finds none left. The temporary file of a
 * repeated save is made on the engine too, at the first nbio_iterate()
 * after nbio_begin_write(). The truncating open of modes 1 and 4 stays on
 * the caller (unless NBIO_DEFER_OPEN moves the whole open to the engine),
 * so the file is empty as soon as nbio_open() returns and its errors come
 * at once; for a large existing file it waits for the file
 * system to free the file's blocks (docs/PERFORMANCE.md times it).
 *
 * Different async handles may be used on different threads at once; one
 * handle is still used by one thread at a time, and may move between
 * threads between calls. After fork() a child that steps its copy of a busy
 * handle leaves the parent's requests alone and moves the whole transfer
 * again on engines of its own; its copy of a mode-6 handle never touches
 * the parent's temporary file (a busy copy stepped in the child saves
 * through one of its own). The engine runs nothing on the caller's
 * threads: no call of theirs fails with EINTR because of it.
 */

/* The most bytes one stepped nbio_iterate() call moves. */
#define NBIO_STEP_SIZE 65536

/*
 * Opens `filename` in `mode` (one of NBIO_MODE_*) and returns a new handle in
 * the fresh state, owned by the caller until nbio_free() or nbio_take().
 * Reading modes size the buffer to the file's length, its bytes zero until a
 * read fills them;
 * modes 1 and 4 truncate the file at once and give a buffer of length 0;
 * NBIO_MODE_WRITE_ATOMIC gives length 0 and leaves the file as it is.
 * `filename` is only read; on Windows it is UTF-8. The open never waits for
 * another process, and no child process inherits the file (close-on-exec;
 * on Windows a handle that is not inheritable, shared for reading, writing
 * and deletion).
 * Returns null on failure with errno saying why: EINVAL for an unknown mode
 * or flag bit, which touches no file; ESPIPE, in every mode, for a FIFO, and
 * in the reading modes for a file whose length cannot be known at open (one that
 * cannot seek, or that reports size 0 but holds bytes, as procfs files do).
 * On Windows ESPIPE is also the answer, in every mode, for anything that is
 * not a disk file (a pipe, a console, NUL); EBUSY for a file another process
 * holds open without sharing it; EILSEQ for a name that is not UTF-8.
 */
NBIO_API nbio_t *nbio_open(const char *filename, unsigned mode);

/*
 * True when the handle's transfers run on an engine whose calls do not wait
 * for the device (the ring or the workers): a handle opened with NBIO_ASYNC,
 * unless NBIO_ENGINE=streams or the process's worker threads could not be
 * started. False for a null handle and one opened without the flag.
 */
NBIO_API bool nbio_is_async(nbio_t *handle);

/*
 * Starts a read of the whole buffer from the start of the file and clears
 * the handle's error. Aborts if the handle is busy.
 */
NBIO_API void nbio_begin_read(nbio_t *handle);

/*
 * Starts a write of the whole buffer to the start of the file and clears
 * the handle's error. Aborts if the handle is busy.
 */
NBIO_API void nbio_begin_write(nbio_t *handle);

/*
 * Moves the next step of the running transfer. Returns true when the handle
 * is not busy after the call: the transfer finished, or it failed (then
 * nbio_get_error() is non-zero), or there was none. On a fresh handle it
 * moves nothing and makes the handle idle. A short whole-file write in
 * NBIO_MODE_WRITE_WHOLE returns false and stays busy; calling again retries
 * the whole write, nbio_cancel() gives up: a loop that waits for true never
 * ends on such a write, so check nbio_get_error() inside it. A null handle
 * gives false: a loop that waits for true never ends on an unchecked failed
 * open either.
 * The last step of a write flushes the stream, so a finished write has
 * reached the operating system.
 */
NBIO_API bool nbio_iterate(nbio_t *handle);

/*
 * Grows the buffer to `len` bytes, keeping its first bytes; bytes beyond the
 * old length are zero. The handle becomes idle. The file is
 * not touched until the next write. If the memory cannot be had, the buffer
 * and its length stay as they were and nbio_get_error() gives ENOMEM.
 * Aborts if the handle is busy or if `len` is below the current length.
 */
NBIO_API void nbio_resize(nbio_t *handle, size_t len);

/*
 * Stores the buffer's length through `len` (when not null, in every state)
 * and returns the buffer if the handle is idle, null otherwise. The buffer
 * stays owned by the handle; the pointer is valid until the next
 * nbio_resize(), nbio_take() or nbio_free(). A buffer of length 0 may be
 * null. A null handle returns null and leaves `*len` untouched. To keep the
 * buffer after the handle, take it with nbio_take() instead of copying it.
 */
NBIO_API void *nbio_get_ptr(nbio_t *handle, size_t *len);

/*
 * Waits until one of the running transfer's requests has been answered, so
 * that the next nbio_iterate() has something to credit, or until
 * `timeout_ms` milliseconds have passed, whichever comes first. On a handle
 * whose NBIO_DEFER_OPEN open is unanswered, begun or not, the open is such
 * a request. Returns at once for a null handle, one that is not busy (its
 * open answered), one whose transfer runs on
 * the stream calls (each nbio_iterate() does the work there) and one with
 * nothing in flight. For tools and one-call helpers that have nothing else
 * to do: calling nbio_iterate() in a tight loop instead takes a core from
 * the engine's workers. A loop with other work calls nbio_iterate() alone.
 */
NBIO_API void nbio_wait(nbio_t *handle, unsigned timeout_ms);

/*
 * Stops the running transfer, if any, and makes the handle idle. Nothing
 * more is moved; the buffer, moved in part or not at all, is handed out.
 * On a handle that is not busy it changes nothing but a fresh state to idle.
 */
NBIO_API void nbio_cancel(nbio_t *handle);

/*
 * Closes the file and frees the buffer and the handle. Aborts if the handle
 * is busy. nbio_take() does the same but hands the buffer to the caller.
 * The buffer of an NBIO_ASYNC handle, from 1 MiB on, is given back to the
 * system by a worker thread soon after the call returns, since unmapping
 * it took tens of milliseconds (docs/PERFORMANCE.md). The file is closed
 * before the call returns, except on Linux where an NBIO_ASYNC handle's
 * file is on FUSE or a network file system (NFS, SMB, 9p, Ceph, AFS),
 * whose close waits for the daemon or the server: a worker thread closes
 * it right after the call, so its descriptor stays open a moment longer.
 * The handle is gone afterwards: a call on the freed pointer is not
 * detected (it is not a null handle).
 */
NBIO_API void nbio_free(nbio_t *handle);

/*
 * Ends an idle or fresh handle as nbio_free() does, but gives its buffer to
 * the caller instead of freeing it: stores the length through `len` (when
 * not null), closes the file as nbio_free() does (a mode-6 handle's unused
 * temporary file is removed), frees the handle and returns the buffer. Every byte no read
 * reached is zero, so a fresh reading handle gives a zeroed buffer of the
 * file's length. A buffer of length 0 comes as a non-null block; when that
 * block cannot be had, it returns null with errno ENOMEM and the handle
 * stays open and unchanged, `*len` untouched. The caller owns the buffer and
 * releases it with nbio_release() (free() will do in a static build; a
 * Windows DLL need not share the caller's heap). A null handle returns null
 * and leaves `*len` untouched. Aborts if the handle is busy.
 */
NBIO_API void *nbio_take(nbio_t *handle, size_t *len);

/*
 * Frees a buffer that nbio_take() or nbio_load() gave; null does nothing.
 */
NBIO_API void nbio_release(void *buffer);

/*
 * Loads the whole file at `filename` in one call that waits, for tools and
 * tests: opens it with NBIO_MODE_READ_WHOLE | NBIO_ASYNC, reads it to the
 * end and takes the buffer. Returns the buffer, owned by the caller until
 * nbio_release(), and stores its length through `len` (when not null); an
 * empty file gives a non-null block of length 0. On failure returns null
 * with errno set (the open's errno, or the read's error) and leaves `*len`
 * untouched; no file stays open either way.
 */
NBIO_API void *nbio_load(const char *filename, size_t *len);

/*
 * Returns the errno value of the failure that ended or stalled the last
 * transfer (EIO when the file simply ended early), ENOMEM after a failed
 * nbio_resize(), or 0 when nothing failed since the last begin. A null handle
 * gives 0.
 */
NBIO_API int nbio_get_error(nbio_t *handle);

/*
 * Returns how many bytes the running transfer has moved so far, the length
 * when the handle is not busy, or 0 for a null handle. Divided by the length
 * that nbio_get_ptr() reports it gives the exact fraction done at any moment.
 * After a transfer that ended with an error it is the number of bytes moved
 * before the failure (for a read, the first bytes of the buffer that hold the
 * file's content), until the next begin or nbio_resize(); a stalled
 * NBIO_MODE_WRITE_WHOLE write counts what its last try moved. A cancelled
 * transfer reports the length.
 * An NBIO_MODE_WRITE_ATOMIC save reaches the length before its commit steps,
 * so only nbio_iterate() returning true says a transfer is over; a save that
 * fails counts what reached its temporary file (the length, if a commit step
 * failed), while the target keeps its old content whatever the count.
 */
NBIO_API size_t nbio_get_progress(nbio_t *handle);

/*
 * Returns NBIO_VERSION as it was when the linked library was built, which
 * may differ from the header the caller was compiled with.
 */
NBIO_API int nbio_version(void);

#ifdef __cplusplus
}
#endif

#endif
