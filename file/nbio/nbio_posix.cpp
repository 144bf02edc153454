// SPDX-License-Identifier: MIT
// The operating system's part on Linux, and on the other POSIX systems
// where the Linux-only calls are missing: opening and measuring files, and
// the temporary file and the commit calls of a mode-6 save. Each call that
// only some systems have is chosen by a feature test; only Linux is tested.

#include "nbio_os.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <ctime>

using nbio_detail::commit_call;

namespace {

const char *const mode_strings[] = {"rb", "wb", "r+b", "rb", "wb", "r+b"};
// What fopen makes of each mode string; O_NONBLOCK and O_CLOEXEC are added
// at open.
const int open_flags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR,
                          O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR};

bool reads(unsigned mode) { return mode != NBIO_MODE_WRITE && mode != NBIO_MODE_WRITE_WHOLE; }

// A size of 0 is the truth for an empty file, but procfs and the like report
// it for files that yield bytes; one byte read at offset 0 tells them apart
// and leaves the offset alone. The descriptor is still non-blocking, so a
// file that would wait for data answers EAGAIN instead of waiting; one that
// takes reads only in records of its own size (pagemap) answers EINVAL.
// Either way its length cannot be known, which is what ESPIPE says.
bool holds_nothing(int fd) {
  char byte;
  const ssize_t got = pread(fd, &byte, 1, 0);
  if (got == 0) return true;
  if (got > 0 || errno == EAGAIN || errno == EINVAL) errno = ESPIPE;
  return false;
}

// The length at open, from fstat for a regular file; anything else is
// measured by seeking to its end (the first begin rewinds). A directory opens
// only for reading, and its end offset is whatever the file system makes up
// (a huge number on ext4, an error on tmpfs): it gets EISDIR, as the writing
// modes get from the kernel. A FIFO's length is not known until its writer
// closes it: refused like any file that cannot be measured. So is a device
// whose driver refuses a seek to its end with EINVAL (/dev/mem): the cause
// is the file's kind, never the caller's mode.
bool measure(int fd, unsigned mode, size_t *len, bool *regular, uint64_t *device) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *regular = S_ISREG(st.st_mode);
  *device = st.st_dev;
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
  if (end < 0) {
    if (errno == EINVAL) errno = ESPIPE;
    return false;
  }
  *len = static_cast<size_t>(end);
  return true;
}

// Opens without waiting for anyone: O_NONBLOCK keeps a FIFO without a peer
// from blocking the open, and is cleared once the file is known to be a
// device, whose reads and writes would heed it. A regular file's keeps it:
// none of its calls heed it but an io_uring request, and clearing it was a
// system call an open; the ring engine clears it before its first request
// of a transfer. The kernel answers ENXIO for a write-only FIFO without a
// reader and for any socket: both are streams without a length, ESPIPE as
// for a FIFO opened otherwise. A device without its driver keeps ENXIO.
int open_descriptor(const char *filename, unsigned mode) {
  const int fd = open(filename, nbio_os_open_flags(mode), 0666);
  if (fd < 0 && errno == ENXIO) {
    struct stat st;
    if (stat(filename, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) errno = ESPIPE;
    else errno = ENXIO;
  }
  return fd;
}

}  // namespace

int nbio_os_open_flags(unsigned mode) { return open_flags[mode] | O_NONBLOCK | O_CLOEXEC; }

FILE *nbio_os_stream_of(int fd, unsigned mode) {
  errno = 0;
  FILE *f = fdopen(fd, mode_strings[mode]);
  if (!f) {
    if (errno == 0) errno = ENOMEM;
    return nullptr;
  }
  // Every stream call moves a whole step or the whole file at once, so a
  // stream buffer saves no system call; it only costs: it splits each
  // 64 KiB write into a 4 KiB and a 60 KiB one, and it is allocated (after
  // an fstat() to size it) even for a small file. Unbuffered, a step is one
  // system call straight between the file and the handle's buffer.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

int nbio_os_open_descriptor(const char *filename, unsigned mode, size_t *len, bool *regular, uint64_t *device) {
  const int fd = open_descriptor(filename, mode);
  if (fd < 0) return -1;
  errno = 0;
  if (measure(fd, mode, len, regular, device) && (*regular || fcntl(fd, F_SETFL, 0) == 0)) return fd;
  const int saved = errno != 0 ? errno : EIO;
  close(fd);
  errno = saved;
  return -1;
}

void nbio_os_close_descriptor(int fd) { close(fd); }

size_t nbio_os_transfer(FILE *f, bool reading, char *at, size_t amount, int *error) {
  errno = 0;
  const size_t moved = reading ? std::fread(at, 1, amount, f) : std::fwrite(at, 1, amount, f);
  // A stream that merely hit the end of the file sets no error of its own.
  if (moved < amount) *error = std::ferror(f) ? errno : 0;
  return moved;
}

// ---------------------------------------------------------------------------
// The temporary file is an ordinary named file made with O_CREAT|O_EXCL under
// a random name. O_TMPFILE with linkat would leave nothing behind after a
// kill during the data steps, but linkat cannot replace the target, so the
// file would need a name before the rename anyway; O_TMPFILE also needs file
// system support, and linking it needs /proc (or, on many kernels, extra
// privilege): one path that works everywhere is worth more than the shorter
// window.
//
// A save that dies leaves its temporary file behind, so every open removes
// the ones of its target that no running save holds. Each save holds a lock
// of its open file description on its own file for as long as the file is
// open; the kernel drops it when the holder dies. Such locks conflict between
// descriptions, in this process as in another, and are never waited for.
// ---------------------------------------------------------------------------

struct nbio_atomic {
  int dir_fd;                 // the target's directory; names below are relative to it
  char target[NAME_MAX + 1];  // the target's name in its directory, symbolic links followed
  char temp[NAME_MAX + 1];    // the temporary file's name
};

namespace {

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
    // Renaming over a device, a pipe or a socket would destroy it; none of
    // them is a file with a length to replace, as ESPIPE says for each.
    errno = ESPIPE;
    return false;
  }
  return faccessat(atomic->dir_fd, atomic->target, W_OK, AT_EACCESS) == 0;
}

// Random bits from the kernel, without waiting for its entropy pool.
bool kernel_random(uint64_t *bits) {
#ifdef GRND_NONBLOCK
  return getrandom(bits, sizeof *bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof *bits);
#else
  return getentropy(bits, sizeof *bits) == 0;
#endif
}

uint64_t random_bits() {
  uint64_t bits = 0;
  if (kernel_random(&bits)) return bits;
  // No entropy yet (early boot): the name need only be unlikely, O_EXCL
  // makes it safe.
  static std::atomic<unsigned> counter;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
         (static_cast<uint64_t>(now.tv_sec) << 20) ^ (++counter * 0x9e3779b97f4a7c15u);
}

// Takes a lock of the open file description on the whole file without
// waiting, shared or not; false when another description holds a
// conflicting one, or when locks cannot be had here at all. Where fcntl has
// no such locks, flock's are the same kind.
bool lock_file(int fd, bool exclusive) {
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  return flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
#endif
}

// True when `name` in the directory still leads to the file open as `fd`.
bool still_named(int dir_fd, const char *name, int fd) {
  struct stat named, opened;
  return fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// True for ".STEM.<16 hex digits>.tmp", a name nbio_os_create_temp gives
// for this target.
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
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, false) && still_named(dir_fd, name, fd))
    unlinkat(dir_fd, name, 0);
  close(fd);
}

bool may_be_temp(unsigned char type, const char *name, const nbio_atomic *atomic) {
  return (type == DT_REG || type == DT_UNKNOWN) && is_temp_name(name, atomic) && std::strcmp(name, atomic->temp) != 0;
}

#ifdef __linux__
// The directory is read once, in pieces of a fixed size on the stack: no
// allocation, and only this target's temporary files cost more than the read.
void list_stale_temps(const nbio_atomic *atomic) {
  alignas(8) char listing[8192];
  ssize_t got;
  while ((got = getdents64(atomic->dir_fd, listing, sizeof listing)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const char *entry = listing + at;
      unsigned short length;
      std::memcpy(&length, entry + offsetof(struct dirent64, d_reclen), sizeof length);
      const unsigned char type = static_cast<unsigned char>(entry[offsetof(struct dirent64, d_type)]);
      const char *name = entry + offsetof(struct dirent64, d_name);
      if (may_be_temp(type, name, atomic)) remove_if_stale(atomic->dir_fd, name);
      at += length;
    }
  }
}
#else
void list_stale_temps(const nbio_atomic *atomic) {
  const int fd = dup(atomic->dir_fd);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  while (const dirent *entry = readdir(dir))
    if (may_be_temp(entry->d_type, entry->d_name, atomic)) remove_if_stale(atomic->dir_fd, entry->d_name);
  closedir(dir);
}
#endif

// Where the system has it, F_FULLFSYNC is the sync that reaches the medium
// (fsync there leaves the data in the drive's cache); a file system without
// it gets the plain call.
int sync_file(int fd, bool with_metadata) {
#ifdef F_FULLFSYNC
  (void)with_metadata;
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
#else
  return with_metadata ? fsync(fd) : fdatasync(fd);
#endif
}

// Advice to start the device writes of a range (0 bytes: to the end), where
// the system takes it.
int start_writeback(int fd, off_t offset = 0, off_t len = 0) {
#ifdef SYNC_FILE_RANGE_WRITE
  return sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)len;
  return 0;
#endif
}

}  // namespace

nbio_atomic *nbio_os_atomic_open(const char *filename) {
  auto *atomic = static_cast<nbio_atomic *>(std::malloc(sizeof(nbio_atomic)));
  if (!atomic) {
    errno = ENOMEM;
    return nullptr;
  }
  atomic->dir_fd = -1;
  atomic->temp[0] = '\0';
  if (!locate_target(filename, atomic)) {
    const int saved = errno;
    if (atomic->dir_fd >= 0) close(atomic->dir_fd);
    std::free(atomic);
    errno = saved;
    return nullptr;
  }
  return atomic;
}

// Mode 0666 lets the kernel apply the umask (and any default ACL) exactly as
// it does for fopen with "wb".
FILE *nbio_os_create_temp(nbio_atomic *atomic) {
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
    const bool locked = lock_file(fd, true);
    if ((!locked && (errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK)) ||
        !still_named(atomic->dir_fd, atomic->temp, fd)) {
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

void nbio_os_sweep_stale_temps(const nbio_atomic *atomic) { list_stale_temps(atomic); }

// The owner is kept where the process may set it (root may; others only for
// a group they belong to); chown comes first because it clears the set-id
// bits.
bool nbio_os_adopt_target(nbio_atomic *atomic, FILE *temp, bool *changed) {
  *changed = false;
  struct stat st;
  if (fstatat(atomic->dir_fd, atomic->target, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  *changed = true;
  const int fd = fileno(temp);
  if (st.st_uid != geteuid() || st.st_gid != getegid()) (void)fchown(fd, st.st_uid, st.st_gid);
  return fchmod(fd, st.st_mode & 07777) == 0;
}

// The name goes first, while the lock still tells a sweeping save to keep
// off. The stream is unbuffered: closing it writes nothing.
void nbio_os_discard_temp(nbio_atomic *atomic, FILE *temp) {
  unlinkat(atomic->dir_fd, atomic->temp, 0);
  std::fclose(temp);
}

int nbio_os_commit(nbio_atomic *atomic, FILE *temp, commit_call call) {
  int done = -1;
  switch (call) {
    case nbio_detail::COMMIT_START_WRITEBACK: done = start_writeback(fileno(temp)); break;
    case nbio_detail::COMMIT_FDATASYNC: done = sync_file(fileno(temp), false); break;
    case nbio_detail::COMMIT_FSYNC: done = sync_file(fileno(temp), true); break;
    case nbio_detail::COMMIT_RENAME:
      done = renameat(atomic->dir_fd, atomic->temp, atomic->dir_fd, atomic->target);
      break;
    case nbio_detail::COMMIT_SYNC_DIR: done = fsync(atomic->dir_fd); break;
  }
  return done == 0 ? 0 : errno;
}

void nbio_os_atomic_free(nbio_atomic *atomic) {
  close(atomic->dir_fd);
  std::free(atomic);
}

char *nbio_os_absolute_name(const char *filename) {
  const size_t name_len = std::strlen(filename);
  char cwd[PATH_MAX];
  const bool relative = filename[0] != '/';
  if (relative && !getcwd(cwd, sizeof cwd)) return nullptr;
  const size_t cwd_len = relative ? std::strlen(cwd) : 0;
  auto *name = static_cast<char *>(std::malloc(cwd_len + 1 + name_len + 1));
  if (!name) {
    errno = ENOMEM;
    return nullptr;
  }
  if (relative) {
    std::memcpy(name, cwd, cwd_len);
    name[cwd_len] = '/';
    std::memcpy(name + cwd_len + 1, filename, name_len + 1);
  } else {
    std::memcpy(name, filename, name_len + 1);
  }
  return name;
}

int nbio_os_transfer_at(int fd, bool reading, char *at, size_t amount, uint64_t offset) {
  const auto where = static_cast<off_t>(offset);
  const ssize_t moved = reading ? pread(fd, at, amount, where) : pwrite(fd, at, amount, where);
  return moved < 0 ? -errno : static_cast<int>(moved);
}

void nbio_os_start_writeback_at(int fd, uint64_t offset, size_t len) {
  start_writeback(fd, static_cast<off_t>(offset), static_cast<off_t>(len));
}

void nbio_os_forget_pages(void *data, size_t len) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (at + page) / page * page;
  const uintptr_t end = (at + len) / page * page;
  if (end > first + page) madvise(reinterpret_cast<void *>(first), end - page - first, MADV_DONTNEED);
}

namespace {

// A FUSE close waits for the daemon's answer to its flush (a daemon that
// uploads at close answers once the upload is done); NFS writes back the
// file's dirty pages at close, as CIFS and Ceph do; 9p and AFS ask their
// server. Local file systems answer at once: what a rewrite leaves for
// close() is started on the engine before (see write_moved).
bool is_remote(uint32_t type) {
  switch (type) {
    case 0x65735546u:  // FUSE
    case 0x6969u:      // NFS
    case 0xff534d42u:  // CIFS
    case 0xfe534d42u:  // SMB2
    case 0x517bu:      // SMB
    case 0x01021997u:  // 9p
    case 0x00c36400u:  // Ceph
    case 0x5346414fu:  // OpenAFS
    case 0x6b414653u:  // kAFS
      return true;
    default:
      return false;
  }
}

// statfs on FUSE is a round trip to the daemon: each device's answer is
// kept. A file system on a block device of its own is local; those
// without one (FUSE, network file systems, tmpfs, Btrfs) are asked once.
// Each slot holds (device + 1) << 1 | remote, 0 when empty, so that a
// reader needs no lock (a fork() may come at any moment).
constexpr unsigned remembered_devices = 8;
constinit std::atomic<uint64_t> remembered[remembered_devices] = {};
constinit std::atomic<unsigned> next_remembered{0};

// 0 is no device an open gave (a file it did not measure).
bool may_remember(uint64_t device) { return device != 0 && device < (uint64_t{1} << 62); }

bool remembered_remote(uint64_t device, bool *remote) {
  if (!may_remember(device)) return false;
  for (const auto &slot : remembered) {
    const uint64_t held = slot.load(std::memory_order_relaxed);
    if (held >> 1 != device + 1) continue;
    *remote = (held & 1) != 0;
    return true;
  }
  return false;
}

void remember_remote(uint64_t device, bool remote) {
  if (!may_remember(device)) return;
  const unsigned at = next_remembered.fetch_add(1, std::memory_order_relaxed) % remembered_devices;
  remembered[at].store((device + 1) << 1 | (remote ? 1 : 0), std::memory_order_relaxed);
}

}  // namespace

// A file system off a block device has a device number of major 0.
bool nbio_os_on_block_device(uint64_t device) {
#ifdef __linux__
  return major(static_cast<dev_t>(device)) != 0;
#else
  (void)device;
  return false;
#endif
}

bool nbio_os_close_may_wait(int fd, uint64_t device) {
#ifdef __linux__
  if (nbio_os_on_block_device(device)) return false;
  bool remote = false;
  if (remembered_remote(device, &remote)) return remote;
  struct statfs where;
  if (fstatfs(fd, &where) != 0) return false;
  remote = is_remote(static_cast<uint32_t>(where.f_type));
  remember_remote(device, remote);
  return remote;
#else
  (void)fd;
  (void)device;
  return false;
#endif
}
