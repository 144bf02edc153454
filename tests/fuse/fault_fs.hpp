// A small FUSE file system held in memory whose files fail, shorten or delay
// reads and writes at offsets a test chooses. It serves from a thread of the
// test process, mounted in the process's own mount namespace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace nbio_test {

struct FaultFile {
  std::vector<unsigned char> content;
  int open_errno = 0;       // non-zero: every open fails with it
  int64_t fail_read_at = -1;  // a read that covers this offset fails
  int read_errno = EIO;
  int64_t fail_write_at = -1;  // a write that covers this offset fails
  int write_errno = EIO;
  size_t most_per_call = 0;  // non-zero: no read or write moves more
  int64_t size = -1;         // the size stat reports, when not the content's
  unsigned delay_ms = 0;     // each read, write and rename of it waits this long first
  unsigned open_delay_ms = 0;  // each open of it waits this long first
  unsigned close_delay_ms = 0;  // each close of a descriptor of it (a flush) waits this long first
};

class FaultFs {
 public:
  FaultFs() = default;
  ~FaultFs();
  FaultFs(const FaultFs &) = delete;
  FaultFs &operator=(const FaultFs &) = delete;

  // Mounts at `dir` and starts serving, from one thread or, when
  // `threaded`, from as many as the requests in flight need. Returns an
  // empty string on success, otherwise why the file system cannot be used
  // here.
  std::string mount(const std::string &dir, bool threaded = false);
  // Unmounts and stops the serving thread; safe to call twice, and safe
  // when a test left a file open.
  void unmount();

  // The delay_ms of every file made through the mount (O_CREAT), such as a
  // crash-safe save's temporary file, which no test can put() ahead.
  std::atomic<unsigned> create_delay_ms{0};
  // The close_delay_ms of every file made through the mount.
  std::atomic<unsigned> create_close_delay_ms{0};

  void put(const std::string &name, FaultFile file);
  FaultFile get(const std::string &name);
  // Read requests served so far, over all files.
  uint64_t reads() const { return reads_; }

 private:
  friend struct FaultFsOps;
  std::mutex mutex_;
  std::map<std::string, FaultFile> files_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<int> open_dirs_{0};  // opened and not yet released
  void abort_connection();

  struct fuse *fuse_ = nullptr;
  std::thread loop_;
  // A thread of the test process that is waiting for this file system cannot
  // be killed, not even by SIGKILL, while the request is outstanding; the
  // watchdog aborts the connection instead, so the request fails.
  std::thread watchdog_;
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  // The connection's abort file, opened while the mount is ours. A write to
  // this descriptor can only ever reach this connection: once it is gone,
  // the kernel detaches the file from it, whereas opening the path again
  // after the unmount could reach another test's mount that has been given
  // the same device number.
  int abort_fd_ = -1;
};

}  // namespace nbio_test
