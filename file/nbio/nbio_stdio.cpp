// The stream back end: every transfer runs on a standard-library stream.

#include "nbio_handle.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <ctime>

namespace {

using nbio_detail::commit_call;
using nbio_detail::COMMIT_BY_CALLER;
using nbio_detail::COMMIT_FDATASYNC;
using nbio_detail::COMMIT_FSYNC;
using nbio_detail::COMMIT_IN_FLIGHT;
using nbio_detail::COMMIT_RENAME;
using nbio_detail::COMMIT_START_WRITEBACK;
using nbio_detail::COMMIT_SYNC_DIR;
using nbio_detail::STATE_FRESH;
using nbio_detail::STATE_FRESH_AT_START;
using nbio_detail::STATE_IDLE;
using nbio_detail::STATE_READING;
using nbio_detail::STATE_WRITING;

const char *const modes[] = {"rb", "wb", "r+b", "rb", "wb", "r+b"};
constexpr unsigned mode_count = sizeof modes / sizeof modes[0];
// What fopen makes of each mode string; O_NONBLOCK and O_CLOEXEC are added
// at open.
const int open_flags[mode_count] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR,
                                    O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR};

bool is_busy(const nbio_t *handle) { return handle->state >= 0; }

bool truncates(unsigned mode) { return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE; }

[[noreturn]] void misuse(const char *message) {
  // Standard output may be a pipe or a file; abort() does not flush it.
  std::puts(message);
  std::fflush(stdout);
  std::abort();
}

// The stream's own errno where it set one; a stream that merely hit the end
// of the file has none, and that is reported as EIO.
int stream_error(FILE *f, int saved_errno) {
  if (std::ferror(f) && saved_errno != 0) return saved_errno;
  return EIO;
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

void begin(nbio_t *handle, int8_t state, const char *busy_message) {
  if (!handle) return;
  if (is_busy(handle)) misuse(busy_message);
  handle->error = 0;
  handle->progress = 0;
  if (!handle->f) {
    // A mode-6 handle between saves holds no file: nothing can be read.
    fail(handle, EBADF);
    return;
  }
  if (state == STATE_WRITING) settle(handle);
  std::clearerr(handle->f);
  if (handle->state != STATE_FRESH_AT_START && std::fseek(handle->f, 0, SEEK_SET) != 0) {
    // A stream that cannot be rewound (or flush what an earlier failed write
    // left in it) would move bytes to the wrong offsets: end at once.
    fail(handle, errno != 0 ? errno : EIO);
    return;
  }
  handle->state = state;
  handle->on_backend = handle->backend && handle->backend->begin(handle);
}

// Moves `amount` bytes at the running offset and adds what moved to the
// progress; false when the stream moved fewer, with the handle's error set.
bool move_bytes(nbio_t *handle, char *at, size_t amount) {
  if (amount == 0) return true;
  errno = 0;
  const size_t moved = handle->state == STATE_READING ? std::fread(at, 1, amount, handle->f)
                                             : std::fwrite(at, 1, amount, handle->f);
  handle->progress += moved;
  if (moved == amount) return true;
  handle->error = stream_error(handle->f, errno);
  return false;
}

bool flush(nbio_t *handle) {
  errno = 0;
  if (std::fflush(handle->f) == 0) return true;
  handle->error = errno != 0 ? errno : EIO;
  return false;
}

// Mode 4: the whole buffer in one call. A short write leaves the handle busy
// for the caller to retry or cancel, and each try starts again at offset 0 so
// the write finally reported finished leaves exactly the buffer in the file.
bool write_whole(nbio_t *handle) {
  errno = 0;
  handle->progress = 0;
  if (std::fseek(handle->f, 0, SEEK_SET) != 0) {
    handle->error = errno != 0 ? errno : EIO;
    return false;
  }
  if (!move_bytes(handle, static_cast<char *>(handle->data), handle->len) || !flush(handle)) {
    std::clearerr(handle->f);
    return false;
  }
  handle->error = 0;
  finish(handle);
  return true;
}

// Mode 3: the whole buffer in one call; a short read ends the transfer with
// the error set, as a short step does.
bool read_whole(nbio_t *handle) {
  if (move_bytes(handle, static_cast<char *>(handle->data), handle->len)) finish(handle);
  else fail(handle, handle->error);
  return true;
}

// Moves the next piece of at most NBIO_STEP_SIZE bytes at the running offset
// and counts it; false when the stream moved fewer, with the error set.
bool move_step(nbio_t *handle) {
  const size_t left = handle->len - handle->progress;
  const size_t amount = left < NBIO_STEP_SIZE ? left : NBIO_STEP_SIZE;
  return move_bytes(handle, static_cast<char *>(handle->data) + handle->progress, amount);
}

bool step(nbio_t *handle) {
  if (!move_step(handle)) {
    fail(handle, handle->error);
    return true;
  }
  if (handle->progress < handle->len) return false;
  if (handle->state == STATE_WRITING && !flush(handle)) {
    fail(handle, handle->error);
    return true;
  }
  finish(handle);
  return true;
}

bool reads(unsigned mode) { return !truncates(mode); }

// A size of 0 is the truth for an empty file, but procfs and the like report
// it for files that yield bytes; one byte read at offset 0 tells them apart
// and leaves the offset alone. The descriptor is still non-blocking, so a
// file that would wait for data answers EAGAIN instead of waiting.
bool holds_nothing(int fd) {
  char byte;
  const ssize_t got = pread(fd, &byte, 1, 0);
  if (got == 0) return true;
  if (got > 0 || errno == EAGAIN) errno = ESPIPE;
  return false;
}

// The length at open, from fstat for a regular file; anything else is
// measured by seeking to its end (the first begin rewinds). A directory opens
// only for reading, and its end offset is whatever the file system makes up
// (a huge number on ext4, an error on tmpfs): it gets EISDIR, as the writing
// modes get from the kernel. A FIFO's length is not known until its writer
// closes it: refused like any file that cannot be measured.
bool measure(int fd, unsigned mode, size_t *len, bool *regular) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *regular = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    return false;
  }
  if (!reads(mode)) return true;
  if (*regular) {
    *len = static_cast<size_t>(st.st_size);
    return *len > 0 || holds_nothing(fd);
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *len = static_cast<size_t>(end);
  return true;
}

// Opens without waiting for anyone: O_NONBLOCK keeps a FIFO without a peer
// from blocking the open (and a write-only one then fails with ENXIO), and
// is cleared once the file is known to be something else.
int open_descriptor(const char *filename, unsigned mode) {
  const int fd = open(filename, open_flags[mode] | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENXIO) {
    struct stat st;
    if (stat(filename, &st) == 0 && S_ISFIFO(st.st_mode)) errno = ESPIPE;
    else errno = ENXIO;
  }
  return fd;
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
// The temporary file is an ordinary named file made with O_CREAT|O_EXCL under
// a random name. O_TMPFILE with linkat would leave nothing behind after a
// kill during the data steps, but linkat cannot replace the target, so the
// file would need a name before the rename anyway; O_TMPFILE also needs file
// system support, and linking it needs /proc (or, on many kernels, extra
// privilege): one path that works everywhere is worth more than the shorter
// window.
//
// A save that dies leaves its temporary file behind, so every open removes
// the ones of its target that no running save holds. Each save holds an
// open-file-description lock on its own file for as long as the file is
// open; the kernel drops it when the holder dies. Such locks conflict between
// descriptions, in this process as in another, and are never waited for.
//
// The handle's stream is open on the temporary file from its creation until
// its rename or removal, and null in between, so an idle handle holds no
// file open for writing (which would keep a read-only remount busy, or make
// running a freshly saved program fail with ETXTBSY).
// ---------------------------------------------------------------------------

struct nbio_atomic {
  int dir_fd;                 // the target's directory; names below are relative to it
  int phase;                  // the next step of the running write
  bool metadata_changed;      // the temporary file was given the target's owner and bits
  char target[NAME_MAX + 1];  // the target's name in its directory, symbolic links followed
  char temp[NAME_MAX + 1];    // the temporary file's name
};

namespace {

enum : int { PHASE_DATA, PHASE_FLUSH, PHASE_SYNC, PHASE_RENAME, PHASE_SYNC_DIR };

constexpr int max_link_depth = 40;  // the kernel's own limit for one lookup
constexpr int max_name_attempts = 100;
constexpr size_t temp_stem_max = NAME_MAX - 24;  // room for ".", "." + 16 digits, ".tmp"
constexpr size_t temp_digits = 16;

// Stores `len` bytes of `from` and a terminator at `at` in a path of
// PATH_MAX bytes; false with ENAMETOOLONG when they do not fit.
bool put_path(char *path, size_t at, const char *from, size_t len) {
  if (at + len >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(path + at, from, len);
  path[at + len] = '\0';
  return true;
}

// Follows symbolic links in the last component of `filename` into `path`
// (PATH_MAX bytes), so a link is replaced through the file it points at and
// stays a link. A name that does not exist ends the chain: that is the file
// to create.
bool resolve_target(const char *filename, char *path) {
  if (*filename == '\0') {
    errno = ENOENT;
    return false;
  }
  if (!put_path(path, 0, filename, std::strlen(filename))) return false;
  for (int depth = 0; depth < max_link_depth; ++depth) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;
    char link[PATH_MAX];
    const ssize_t got = readlink(path, link, sizeof link);
    if (got < 0) return false;
    if (static_cast<size_t>(got) == sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    // A relative link is relative to the directory that holds it.
    const char *slash = std::strrchr(path, '/');
    const size_t kept = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - path) + 1;
    if (!put_path(path, kept, link, static_cast<size_t>(got))) return false;
  }
  errno = ELOOP;
  return false;
}

// Opens the target's directory and records the target's name in it. An
// existing target must be a regular file this process may write, as fopen
// with "wb" would demand: the replacement honours a read-only file.
bool locate_target(const char *filename, nbio_atomic *atomic) {
  char path[PATH_MAX];
  if (!resolve_target(filename, path)) return false;
  char *slash = std::strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    errno = EISDIR;
    return false;
  }
  if (std::strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(atomic->target, name);
  const char *dir = path;
  if (!slash) dir = ".";
  else if (slash == path) dir = "/";
  else *slash = '\0';
  // Opened for reading, not as a bare path: the directory must be synced
  // after the rename and listed for stale temporary files, and a path-only
  // descriptor can do neither. A directory this process may write but not
  // read is therefore refused here, with EACCES.
  atomic->dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (atomic->dir_fd < 0) return false;

  struct stat st;
  if (fstatat(atomic->dir_fd, atomic->target, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // Renaming over a device, a pipe or a socket would destroy it.
    errno = S_ISFIFO(st.st_mode) ? ESPIPE : EINVAL;
    return false;
  }
  return faccessat(atomic->dir_fd, atomic->target, W_OK, AT_EACCESS) == 0;
}

uint64_t random_bits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // No entropy yet (early boot): the name need only be unlikely, O_EXCL
  // makes it safe.
  static std::atomic<unsigned> counter;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(now.tv_sec) << 20) ^ (++counter * 0x9e3779b97f4a7c15u);
}

// Takes a lock of `type` on the whole file without waiting; false when
// another open file description holds a conflicting one, or when locks
// cannot be had here at all.
bool lock_file(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when `name` in the directory still leads to the file open as `fd`.
bool still_named(int dir_fd, const char *name, int fd) {
  struct stat named, opened;
  return fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Creates the temporary file beside the target, locked, and unbuffered so
// every step's bytes reach the kernel within the step. Mode 0666 lets the
// kernel apply the umask (and any default ACL) exactly as it does for fopen
// with "wb".
FILE *create_temp(nbio_atomic *atomic) {
  const int stem = static_cast<int>(std::min(std::strlen(atomic->target), temp_stem_max));
  int fd = -1;
  for (int attempt = 0; attempt < max_name_attempts && fd < 0; ++attempt) {
    std::snprintf(atomic->temp, sizeof atomic->temp, ".%.*s.%016llx.tmp", stem, atomic->target,
                  static_cast<unsigned long long>(random_bits()));
    fd = openat(atomic->dir_fd, atomic->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return nullptr;
      continue;
    }
    // Between the creation and the lock, a save opening beside this one may
    // have taken the file for a stale one: it holds the lock, or has removed
    // the name. That file is its to remove; this save takes another name. A
    // file system without such locks fails both sides alike, and nothing is
    // ever removed there.
    const bool locked = lock_file(fd, F_WRLCK);
    if ((!locked && (errno == EAGAIN || errno == EACCES)) || !still_named(atomic->dir_fd, atomic->temp, fd)) {
      close(fd);
      fd = -1;
      errno = EEXIST;
    }
  }
  if (fd < 0) return nullptr;
  // A collision above leaves EEXIST in errno, which must not stand in for
  // the errno that a failing fdopen or setvbuf may not set.
  errno = 0;
  FILE *f = fdopen(fd, "wb");
  if (!f || std::setvbuf(f, nullptr, _IONBF, 0) != 0) {
    const int saved = errno != 0 ? errno : ENOMEM;
    unlinkat(atomic->dir_fd, atomic->temp, 0);
    if (f) std::fclose(f);
    else close(fd);
    errno = saved;
    return nullptr;
  }
  return f;
}

// True for ".STEM.<16 hex digits>.tmp", a name create_temp gives for this
// target.
bool is_temp_name(const char *name, const nbio_atomic *atomic) {
  const size_t stem = std::min(std::strlen(atomic->target), temp_stem_max);
  if (name[0] != '.' || std::strncmp(name + 1, atomic->target, stem) != 0 || name[stem + 1] != '.') return false;
  const char *digits = name + stem + 2;
  for (size_t i = 0; i < temp_digits; ++i)
    if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
  return std::strcmp(digits + temp_digits, ".tmp") == 0;
}

// Removes `name` if it is a regular file no running save holds: its lock can
// be had, and the name still leads to the file locked, not to one made since.
void remove_if_stale(int dir_fd, const char *name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, F_RDLCK) && still_named(dir_fd, name, fd))
    unlinkat(dir_fd, name, 0);
  close(fd);
}

// Removes the temporary files that dead saves of this target left behind.
// The directory is read once, in pieces of a fixed size on the stack, and
// only the names of this target's temporary files cost more than the read.
// Nothing here can fail the open: a file that cannot be examined stays.
void sweep_stale_temps(const nbio_atomic *atomic) {
  alignas(8) char listing[8192];
  ssize_t got;
  while ((got = getdents64(atomic->dir_fd, listing, sizeof listing)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const char *entry = listing + at;
      unsigned short length;
      std::memcpy(&length, entry + offsetof(struct dirent64, d_reclen), sizeof length);
      const unsigned char type = static_cast<unsigned char>(entry[offsetof(struct dirent64, d_type)]);
      const char *name = entry + offsetof(struct dirent64, d_name);
      if ((type == DT_REG || type == DT_UNKNOWN) && is_temp_name(name, atomic) && std::strcmp(name, atomic->temp) != 0)
        remove_if_stale(atomic->dir_fd, name);
      at += length;
    }
  }
}

// Gives the temporary file the target's owner and permission bits, as they
// are when the write begins. The owner is kept where the process may set it
// (root may; others only for a group they belong to); chown comes first
// because it clears the set-id bits.
bool adopt_target_mode(nbio_atomic *atomic, int fd) {
  atomic->metadata_changed = false;
  struct stat st;
  if (fstatat(atomic->dir_fd, atomic->target, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  atomic->metadata_changed = true;
  if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)fchown(fd, st.st_uid, st.st_gid);
  return fchmod(fd, st.st_mode & 07777) == 0;
}

// Removes and closes the temporary file, if there is one: removed first,
// while its lock still tells a sweeping save to keep off. The stream is
// unbuffered: closing it writes nothing.
void discard_temp(nbio_t *handle) {
  if (!handle->f) return;
  unlinkat(handle->atomic->dir_fd, handle->atomic->temp, 0);
  std::fclose(handle->f);
  handle->f = nullptr;
}

bool fail_atomic(nbio_t *handle, int error) {
  discard_temp(handle);
  fail(handle, error);
  return true;
}

// A handle whose last temporary file was renamed or removed gets a new one
// before begin() rewinds it; one that cannot be made ends the write at once.
void begin_atomic_write(nbio_t *handle, const char *busy_message) {
  if (is_busy(handle)) misuse(busy_message);
  if (!handle->f && !(handle->f = create_temp(handle->atomic))) {
    fail(handle, errno);
    return;
  }
  if (!adopt_target_mode(handle->atomic, fileno(handle->f))) {
    fail_atomic(handle, errno);
    return;
  }
  begin(handle, STATE_WRITING, busy_message);
  handle->atomic->phase = PHASE_DATA;
}

// One data step, moved as in mode 1 and nothing more. Even advice to start
// the device writes (sync_file_range) waits while the device's queue is
// full, for as long as the device needs, so it is left to the first commit
// step.
bool atomic_data_step(nbio_t *handle) {
  if (!move_step(handle)) return fail_atomic(handle, handle->error);
  if (handle->progress == handle->len) handle->atomic->phase = PHASE_FLUSH;
  return false;
}

// One commit call, on the handle's back end where it takes them (then
// perhaps still in flight), else in place; 0 or the errno.
int commit(nbio_t *handle, commit_call call) {
  if (handle->backend) {
    const int got = handle->backend->commit(handle, call);
    if (got != COMMIT_BY_CALLER) return got;
  }
  nbio_atomic *atomic = handle->atomic;
  int done = -1;
  switch (call) {
    case COMMIT_START_WRITEBACK: done = sync_file_range(fileno(handle->f), 0, 0, SYNC_FILE_RANGE_WRITE); break;
    case COMMIT_FDATASYNC: done = fdatasync(fileno(handle->f)); break;
    case COMMIT_FSYNC: done = fsync(fileno(handle->f)); break;
    case COMMIT_RENAME: done = renameat(atomic->dir_fd, atomic->temp, atomic->dir_fd, atomic->target); break;
    case COMMIT_SYNC_DIR: done = fsync(atomic->dir_fd); break;
  }
  return done == 0 ? 0 : errno;
}

bool atomic_step(nbio_t *handle) {
  nbio_atomic *atomic = handle->atomic;
  switch (atomic->phase) {
    case PHASE_DATA:
      return atomic_data_step(handle);
    case PHASE_FLUSH:
      if (!flush(handle)) return fail_atomic(handle, handle->error);
      // Starting the device writes here leaves the sync step only the rest
      // to wait for. It is advice: its result does not matter.
      if (commit(handle, COMMIT_START_WRITEBACK) == COMMIT_IN_FLIGHT) return false;
      break;
    case PHASE_SYNC: {
      // fdatasync need not make a change of mode or owner durable; the
      // rename must not publish the content under the creation's bits.
      const int got = commit(handle, atomic->metadata_changed ? COMMIT_FSYNC : COMMIT_FDATASYNC);
      if (got == COMMIT_IN_FLIGHT) return false;
      if (got != 0) return fail_atomic(handle, got);
      break;
    }
    case PHASE_RENAME: {
      const int got = commit(handle, COMMIT_RENAME);
      if (got == COMMIT_IN_FLIGHT) return false;
      if (got != 0) return fail_atomic(handle, got);
      std::fclose(handle->f);
      handle->f = nullptr;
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
  ++atomic->phase;
  return false;
}

}  // namespace

nbio_atomic_names nbio_atomic_names_of(nbio_t *handle) {
  return {handle->atomic->dir_fd, handle->atomic->temp, handle->atomic->target};
}

namespace {

// Fills in a handle that owns `f` and `data` of `len` bytes; `flags` is what
// nbio_open was given, its mode bits included.
void set_up_handle(nbio_t *handle, FILE *f, void *data, size_t len, int8_t state, unsigned flags,
                   nbio_atomic *atomic) {
  handle->f = f;
  handle->data = data;
  handle->progress = len;
  handle->len = len;
  handle->state = state;
  handle->mode = static_cast<int8_t>(flags & ~NBIO_ASYNC);
  handle->on_backend = false;
  handle->error = 0;
  handle->atomic = atomic;
  handle->filled = 0;
  handle->backend = nullptr;
  handle->ring = nullptr;
#ifdef NBIO_HAVE_URING
  if (flags & NBIO_ASYNC) nbio_uring_attach(handle);
#endif
}

nbio_t *open_atomic(const char *filename, unsigned flags) {
  auto *atomic = static_cast<nbio_atomic *>(std::malloc(sizeof(nbio_atomic)));
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  FILE *f = nullptr;
  if (atomic) atomic->dir_fd = -1;
  errno = 0;
  if (!atomic || !handle || !locate_target(filename, atomic) || !(f = create_temp(atomic))) {
    const int saved = errno != 0 ? errno : ENOMEM;
    if (atomic && atomic->dir_fd >= 0) close(atomic->dir_fd);
    std::free(atomic);
    std::free(handle);
    errno = saved;
    return nullptr;
  }
  sweep_stale_temps(atomic);
  atomic->phase = PHASE_DATA;
  atomic->metadata_changed = false;
  set_up_handle(handle, f, nullptr, 0, STATE_FRESH, flags, atomic);
  return handle;
}

void release_atomic(nbio_t *handle) {
  discard_temp(handle);
  close(handle->atomic->dir_fd);
  std::free(handle->atomic);
}

}  // namespace

extern "C" {

nbio_t *nbio_open(const char *filename, unsigned flags) {
  const unsigned mode = flags & ~NBIO_ASYNC;
  if ((mode >= mode_count && mode != NBIO_MODE_WRITE_ATOMIC) || !filename) {
    errno = EINVAL;
    return nullptr;
  }
  if (mode == NBIO_MODE_WRITE_ATOMIC) return open_atomic(filename, flags);
  const int fd = open_descriptor(filename, mode);
  if (fd < 0) return nullptr;

  size_t len = 0;
  bool regular = false;
  FILE *f = nullptr;
  void *data = nullptr;
  auto *handle = static_cast<nbio_t *>(std::malloc(sizeof(nbio_t)));
  errno = 0;
  bool ok = handle != nullptr && measure(fd, mode, &len, &regular) && fcntl(fd, F_SETFL, 0) == 0;
  // No huge-page advice for the buffer, though it would cut the page faults
  // of a fresh buffer 512-fold: where the kernel hands free 2 MiB blocks back
  // to a hypervisor, each fresh huge page costs milliseconds of host faults,
  // and advised loads ran three times slower with steps of 6 ms.
  if (ok && len > 0) ok = (data = std::malloc(len)) != nullptr;
  if (ok) ok = (f = fdopen(fd, modes[mode])) != nullptr;
  if (!ok) {
    const int saved = errno != 0 ? errno : ENOMEM;
    std::free(data);
    std::free(handle);
    close(fd);
    errno = saved;
    return nullptr;
  }
  // Every stream call moves a whole step or the whole file at once, so a
  // stream buffer saves no system call; it only costs: it splits each
  // 64 KiB write into a 4 KiB and a 60 KiB one, and it is allocated (after
  // an fstat() to size it) even for a small file. Unbuffered, a step is one
  // system call straight between the file and the handle's buffer.
  std::setvbuf(f, nullptr, _IONBF, 0);

  set_up_handle(handle, f, data, len, regular ? STATE_FRESH_AT_START : STATE_FRESH, flags, nullptr);
  return handle;
}

void nbio_begin_read(nbio_t *handle) {
  begin(handle, STATE_READING, "ERROR - attempted file read operation while busy");
}

void nbio_begin_write(nbio_t *handle) {
  const char *busy_message = "ERROR - attempted file write operation while busy";
  if (handle && handle->atomic) begin_atomic_write(handle, busy_message);
  else begin(handle, STATE_WRITING, busy_message);
}

bool nbio_iterate(nbio_t *handle) {
  if (!handle) return false;
  if (handle->on_backend) {
    if (!handle->backend->step(handle)) return false;
    if (handle->error == 0) finish(handle);
    else fail(handle, handle->error);
    return true;
  }
  if (handle->state == STATE_READING && handle->mode == NBIO_MODE_READ_WHOLE) return read_whole(handle);
  if (handle->state == STATE_WRITING && handle->mode == NBIO_MODE_WRITE_WHOLE) return write_whole(handle);
  if (handle->state == STATE_WRITING && handle->atomic) return atomic_step(handle);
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
  if (handle->backend) handle->backend->cancel(handle);
  if (handle->state == STATE_WRITING && handle->atomic) discard_temp(handle);
  finish(handle);
}

void nbio_free(nbio_t *handle) {
  if (!handle) return;
  if (is_busy(handle)) misuse("ERROR - attempted free() while busy");
  if (handle->backend) handle->backend->release(handle);
  if (handle->atomic) release_atomic(handle);
  if (handle->f) std::fclose(handle->f);
  std::free(handle->data);
  std::free(handle);
}

int nbio_get_error(nbio_t *handle) { return handle ? handle->error : 0; }

size_t nbio_get_progress(nbio_t *handle) { return handle ? handle->progress : 0; }

bool nbio_is_async(nbio_t *handle) { return handle && handle->backend; }

}  // extern "C"
