#define FUSE_USE_VERSION 31
#include "fault_fs.hpp"

#include "../private_mount.hpp"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nbio_test {

struct FaultFsOps {
  static FaultFs &fs() { return *static_cast<FaultFs *>(fuse_get_context()->private_data); }

  // The file a path names, or null; the caller holds the mutex.
  static FaultFile *find(const char *path) {
    auto &files = fs().files_;
    const auto it = files.find(path[0] == '/' ? path + 1 : path);
    return it == files.end() ? nullptr : &it->second;
  }

  // Tests the half-open range [off, off + size): an `at` of 100 is hit by 64 bytes at 64 (64 to
  // 127) but not by 64 bytes at 128. The default of -1 never matches.
  static bool covers(int64_t at, off_t off, size_t size) {
    return at >= 0 && at >= off && at < off + static_cast<off_t>(size);
  }

  static void *init(fuse_conn_info *conn, fuse_config *cfg) {
    // Plain reads and writes of /dev/fuse: valgrind does not follow splice.
    conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // No caching anywhere: every read and write reaches this file system,
    // and a short reply reaches the caller as a short read.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // libfuse makes init's return value the private_data of later callbacks, so fs() depends on
    // getting the same pointer back.
    return fuse_get_context()->private_data;
  }

  static int getattr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    std::lock_guard<std::mutex> lock(fs().mutex_);
    const FaultFile *f = find(path);
    if (!f) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    // Zero counts as an override too; only a negative size falls back to the content. The override
    // changes stat alone: with size 500 over 100 bytes of content, reads still end at 100.
    st->st_size = f->size >= 0 ? f->size : static_cast<off_t>(f->content.size());
    return 0;
  }

  static int open(const char *path, fuse_file_info *fi) {
    unsigned ms = 0;
    {
      std::lock_guard<std::mutex> lock(fs().mutex_);
      if (const FaultFile *f = find(path)) ms = f->open_delay_ms;
    }
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lock(fs().mutex_);
    FaultFile *f = find(path);
    if (!f) return -ENOENT;
    if (f->open_errno) return -f->open_errno;
    if (fi->flags & O_TRUNC) f->content.clear();
    fi->direct_io = 1;
    return 0;
  }

  static int create(const char *path, mode_t, fuse_file_info *fi) {
    std::lock_guard<std::mutex> lock(fs().mutex_);
    FaultFile made;
    made.delay_ms = fs().create_delay_ms;
    made.close_delay_ms = fs().create_close_delay_ms;
    fs().files_[path + 1] = std::move(made);
    fi->direct_io = 1;
    return 0;
  }

  static int truncate(const char *path, off_t size, fuse_file_info *) {
    std::lock_guard<std::mutex> lock(fs().mutex_);
    FaultFile *f = find(path);
    if (!f) return -ENOENT;
    f->content.resize(static_cast<size_t>(size));
    return 0;
  }

  // Copies the delay under the lock but sleeps without it, so other requests, put() and get() are
  // not held up. Callers must not hold mutex_ yet, as it is not recursive, and must look the file
  // up afterwards because it may have changed meanwhile.
  static void wait(const char *path) {
    unsigned ms = 0;
    {
      std::lock_guard<std::mutex> lock(fs().mutex_);
      if (const FaultFile *f = find(path)) ms = f->delay_ms;
    }
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  static int read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *) {
    wait(path);
    std::lock_guard<std::mutex> lock(fs().mutex_);
    // Counted before the lookup and the fault check, so failed reads count as well.
    ++fs().reads_;
    const FaultFile *f = find(path);
    if (!f) return -ENOENT;
    if (covers(f->fail_read_at, off, size)) return -f->read_errno;
    const size_t len = f->content.size();
    const size_t at = static_cast<size_t>(off);
    // The comparison keeps len - at from wrapping below zero. With 100 bytes of content, 4096
    // asked at 90 gives 10, and at 100 gives 0, the end of the file.
    size_t n = at < len ? std::min(size, len - at) : 0;
    if (f->most_per_call) n = std::min(n, f->most_per_call);
    if (n) std::memcpy(buf, f->content.data() + at, n);
    return static_cast<int>(n);
  }

  static int write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *) {
    wait(path);
    std::lock_guard<std::mutex> lock(fs().mutex_);
    FaultFile *f = find(path);
    if (!f) return -ENOENT;
    if (covers(f->fail_write_at, off, size)) return -f->write_errno;
    size_t n = size;
    if (f->most_per_call) n = std::min(n, f->most_per_call);
    const size_t at = static_cast<size_t>(off);
    // A write past the end fills the gap with zeros: 4 bytes at 20 into 10 bytes of content make
    // 24.
    if (f->content.size() < at + n) f->content.resize(at + n);
    std::memcpy(f->content.data() + at, buf, n);
    return static_cast<int>(n);
  }

  // The kernel asks this at every close of a descriptor, and the close
  // waits for the answer.
  static int flush(const char *path, fuse_file_info *) {
    unsigned ms = 0;
    {
      std::lock_guard<std::mutex> lock(fs().mutex_);
      if (const FaultFile *f = find(path)) ms = f->close_delay_ms;
    }
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }

  // A crash-safe save gives its temporary file the target's bits. Every file
  // here reports 0644, so there is nothing to keep: the call succeeds for a
  // file that exists.
  static int chmod(const char *path, mode_t, fuse_file_info *) {
    std::lock_guard<std::mutex> lock(fs().mutex_);
    return find(path) ? 0 : -ENOENT;
  }

  // Replaces `to` as one step, as a crash-safe save needs; the exchanging
  // and refusing variants are not served.
  static int rename(const char *from, const char *to, unsigned flags) {
    if (flags) return -EINVAL;
    wait(from);
    std::lock_guard<std::mutex> lock(fs().mutex_);
    auto &files = fs().files_;
    const auto it = files.find(from + 1);
    if (it == files.end()) return -ENOENT;
    // The settings travel with the content, so a fault or delay follows the file to its new name.
    FaultFile moved = std::move(it->second);
    files.erase(it);
    files[to + 1] = std::move(moved);
    return 0;
  }

  // libfuse keeps a record of each open directory until its release. The
  // kernel sends a release after the close has returned, so one can still be
  // on its way when a test unmounts right after closing a directory (a
  // crash-safe save's, at nbio_free): unmount waits for them.
  static int opendir(const char *, fuse_file_info *) {
    ++fs().open_dirs_;
    return 0;
  }
  static int releasedir(const char *, fuse_file_info *) {
    --fs().open_dirs_;
    return 0;
  }

  static fuse_operations table() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.open = open;
    ops.create = create;
    ops.truncate = truncate;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.chmod = chmod;
    ops.rename = rename;
    ops.opendir = opendir;
    ops.releasedir = releasedir;
    return ops;
  }
};

FaultFs::~FaultFs() { unmount(); }

namespace {

// Counted once from mount(), not afresh for each request, so it limits how long a mount may last.
constexpr auto request_timeout = std::chrono::seconds(30);
constexpr const char *connections = "/sys/fs/fuse/connections";

bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload");
}

}  // namespace

std::string FaultFs::mount(const std::string &dir, bool threaded) {
  if (under_valgrind())
    return "valgrind holds its scheduler lock across stat calls, which this in-process file system must answer";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  const std::string entered = enter_private_mounts();
  if (!entered.empty()) return entered;
  const char *argv[] = {"nbio-fault-fs"};
  fuse_args args = FUSE_ARGS_INIT(1, const_cast<char **>(argv));
  static const fuse_operations ops = FaultFsOps::table();
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) return "fuse_new failed";
  if (fuse_mount(fuse_, dir.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return "fuse_mount failed on " + dir;
  }
  loop_ = std::thread([f = fuse_, threaded] { threaded ? fuse_loop_mt(f, 0) : fuse_loop(f); });
  // The connection is named by the device number of the mount, which the
  // serving loop must be running to answer.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    // The kernel names the directory by its device number with the minor in the low 20 bits:
    // device 0:57 gives 57.
    const std::string abort_file =
        std::string(connections) + "/" + std::to_string((major(st.st_dev) << 20) | minor(st.st_dev)) + "/abort";
    if (access(connections, F_OK) != 0 || access(abort_file.c_str(), F_OK) != 0)
      ::mount("fusectl", connections, "fusectl", 0, nullptr);
    abort_fd_ = ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
  }
  stopping_ = false;
  watchdog_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // Returns true once stopping_ is set, even if that happened before the wait began; false means
    // the time ran out.
    if (stop_.wait_for(lock, request_timeout, [this] { return stopping_; })) return;
    std::fprintf(stderr, "fault fs: still mounted after %llds, aborting its connection\n",
                 static_cast<long long>(request_timeout.count()));
    abort_connection();
  });
  return "";
}

void FaultFs::abort_connection() {
  if (abort_fd_ >= 0) (void)!::write(abort_fd_, "1", 1);
}

void FaultFs::unmount() {
  if (!fuse_) return;
  const auto waited_from = std::chrono::steady_clock::now();
  while (open_dirs_ > 0 && std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  watchdog_.join();
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  // A file a failed test left open keeps the connection, and so the loop,
  // alive after the unmount.
  abort_connection();
  loop_.join();
  if (abort_fd_ >= 0) close(abort_fd_);
  abort_fd_ = -1;
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

void FaultFs::put(const std::string &name, FaultFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = std::move(file);
}

// Hands out a copy, so the caller can inspect it without the lock. An unknown name yields a
// default, empty file, which operator[] also adds to the map.
FaultFile FaultFs::get(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_[name];
}

}  // namespace nbio_test
