// SPDX-License-Identifier: MIT
// What the front end asks of the operating system: opening and measuring a
// file for modes 0-5, and the temporary file and the commit calls of a
// mode-6 save. nbio_posix.cpp and nbio_windows.cpp each provide all of it,
// so the front end and the stream back end stay one source for every system.
// C names, hidden like every name but the interface's: the archive must link
// from C alone.
#pragma once

#include "nbio_handle.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

// Opens `filename` (UTF-8) in `mode` (0-5) as fopen with the mode's string
// would, without waiting for a peer, its descriptor kept from child
// processes, and gives the descriptor, without a stream yet. For a reading
// mode `*len` gets the length. `*regular` says it is a regular file's, at
// offset 0, so the first begin need not rewind it. `*device` gets the file
// system's device, for nbio_os_close_may_wait. -1 with errno set when the
// file cannot be opened or measured; nothing is left open then.
int nbio_os_open_descriptor(const char *filename, unsigned mode, size_t *len, bool *regular, uint64_t *device);

// The unbuffered stream of a descriptor opened in `mode` as above (or, on
// POSIX, with nbio_os_open_flags and found to be a regular file's). The
// stream owns the descriptor; null with errno set, the descriptor still the
// caller's.
FILE *nbio_os_stream_of(int fd, unsigned mode);

// Closes a descriptor that no stream owns.
void nbio_os_close_descriptor(int fd);

#ifndef _WIN32
// POSIX only, for an engine that opens files itself: the flags
// nbio_os_open_descriptor opens `mode` with (a file system call never
// waits for a peer).
int nbio_os_open_flags(unsigned mode);
#endif

// Moves `amount` bytes between `at` and the file at the stream's offset, in
// one call of the stream or of the system beneath it as far as a single call
// can go; returns how many moved. When fewer moved, `*error` gets the errno,
// or 0 when the file merely ended.
size_t nbio_os_transfer(FILE *f, bool reading, char *at, size_t amount, int *error);

// Moves `amount` bytes (at most 1 GiB) between `at` and the file of
// descriptor `fd` at `offset`, leaving the descriptor's own offset alone, in
// one system call that may run beside others on the same file; returns the
// bytes moved, 0 at the end of the file, or -errno.
int nbio_os_transfer_at(int fd, bool reading, char *at, size_t amount, uint64_t offset);

// Reads as nbio_os_transfer_at does, but only bytes the page cache holds:
// a read that would wait for the device gives -EAGAIN without moving
// anything, as does a system that cannot tell; a file system that cannot
// tell (FUSE) gives -EOPNOTSUPP. errno is left as it was.
int nbio_os_read_if_cached(int fd, char *at, size_t amount, uint64_t offset);

// Asks the system to start writing `len` bytes at `offset` to the device,
// without waiting for them; nothing where the system has no such call.
void nbio_os_start_writeback_at(int fd, uint64_t offset, size_t len);

// Gives the whole pages inside the `len` bytes at `data`, a block of the
// C library's heap about to be freed, back to the system, leaving the
// block's first and last pages (the allocator's own records) as they are;
// nothing where the system cannot.
void nbio_os_forget_pages(void *data, size_t len);

// True when the file system of `device` (as the open gave it) is on a block
// device, whose queue takes many requests at once; false for FUSE, network
// and memory file systems, and where the system cannot tell.
bool nbio_os_on_block_device(uint64_t device);

// True when closing descriptor `fd`, whose file is on `device` (as the open
// gave it), may wait for a daemon or a server: the file is on FUSE or on a
// network file system. False where the system cannot tell, and on Windows,
// whose closes the front end keeps in place.
bool nbio_os_close_may_wait(int fd, uint64_t device);

// A mode-6 save's target and temporary files. Made from the target's name,
// its links followed; null with errno set when the target cannot be
// replaced by this process (a directory, a read-only file, something that is
// not a regular file).
nbio_atomic *nbio_os_atomic_open(const char *filename);

// Creates a new temporary file beside the target, held so that no other
// save takes it for a stale one, and unbuffered, so each step's bytes reach
// the system within the step; null with errno set.
FILE *nbio_os_create_temp(nbio_atomic *atomic);

// Removes the temporary files of this target that saves which died left
// behind, and no other; nothing here can fail the open.
void nbio_os_sweep_stale_temps(const nbio_atomic *atomic);

// Gives the temporary file the target's permissions as they are now;
// `*changed` says the metadata was set, so the sync must cover it too.
// False with errno set.
bool nbio_os_adopt_target(nbio_atomic *atomic, FILE *temp, bool *changed);

// Removes the temporary file open as `temp`, then closes the stream.
void nbio_os_discard_temp(nbio_atomic *atomic, FILE *temp);

// Makes one commit call of the save in place (not the temporary file's
// own calls): 0 or an errno. COMMIT_START_WRITEBACK serves every written
// file, `atomic` null for modes 1 and 4.
int nbio_os_commit(nbio_atomic *atomic, FILE *temp, nbio_detail::commit_call call);

// Frees what nbio_os_atomic_open took; the temporary file is gone by then.
void nbio_os_atomic_free(nbio_atomic *atomic);

// The name nbio_open was given, made absolute against the working directory
// of the moment (no file system is asked: on POSIX from getcwd, on Windows
// from the process's own record of it); malloc'd, null with errno set.
char *nbio_os_absolute_name(const char *filename);

}  // extern "C"

// The open a handle opened with NBIO_DEFER_OPEN asks of the engine (or
// makes in place where there is none), exactly as nbio_open makes it
// without the flag: 0 with the file set (for modes 0-5 the bare descriptor
// in `*fd`, for mode 6 `*atomic` and its temporary file's stream in `*f`),
// or an errno with nothing left open. Built from the calls above alone, so
// one body serves every system.
inline int nbio_os_open_deferred(const char *name, unsigned mode, FILE **f, int *fd, size_t *len, bool *at_start,
                                 uint64_t *device, nbio_atomic **atomic) {
  *f = nullptr;
  *fd = -1;
  *len = 0;
  *at_start = false;
  *device = 0;
  *atomic = nullptr;
  if (mode != NBIO_MODE_WRITE_ATOMIC) {
    *fd = nbio_os_open_descriptor(name, mode, len, at_start, device);
    return *fd >= 0 ? 0 : errno != 0 ? errno : EIO;
  }
  *atomic = nbio_os_atomic_open(name);
  *f = *atomic ? nbio_os_create_temp(*atomic) : nullptr;
  if (*f) {
    nbio_os_sweep_stale_temps(*atomic);
    return 0;
  }
  const int error = errno != 0 ? errno : ENOMEM;
  if (*atomic) nbio_os_atomic_free(*atomic);
  *atomic = nullptr;
  return error;
}

// The first call of every save: makes its temporary file where `*temp` is
// null, then gives it the target's permissions (`*changed` as
// nbio_os_adopt_target sets it). 0, or an errno with `*temp` null and no
// temporary file left, the one it was given removed too. Built from the
// calls above alone, so one body serves every system.
inline int nbio_os_prepare_temp(nbio_atomic *atomic, FILE **temp, bool *changed) {
  if (!*temp && !(*temp = nbio_os_create_temp(atomic))) return errno != 0 ? errno : ENOMEM;
  if (nbio_os_adopt_target(atomic, *temp, changed)) return 0;
  const int error = errno != 0 ? errno : EIO;
  nbio_os_discard_temp(atomic, *temp);
  *temp = nullptr;
  return error;
}
