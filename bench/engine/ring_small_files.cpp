/*
 * Reads many small files through one io_uring ring and checks their contents, timing the whole
 * batch. A fixed set of slots each takes a file through open, statx, read and close, and the
 * answer to one request queues the next. The main loop submits what has been queued, waits for an
 * answer and handles those that are ready, until nothing is pending. Failures clear one shared
 * flag, and the remaining files are still worked through unless the wait itself fails.
 */
#include "small_file_peers.hpp"

#include "common.hpp"

#include <liburing.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace engine_bench {

namespace {

constexpr unsigned in_flight = 64;
// Room for a request of every file in flight and a close of each in one
// pass, twice over, so a pass never has to submit early.
constexpr unsigned ring_entries = 4 * in_flight;

struct File {
  size_t index = 0;
  int fd = -1;
  struct statx st {};
  unsigned char *data = nullptr;
  size_t len = 0, got = 0;
  bool opening = false, stating = false;
};

class Batch {
 public:
  Batch(const std::vector<std::string> &paths, size_t size) : paths_(paths), size_(size) {}

  bool run() {
    if (io_uring_queue_init(ring_entries, &ring_, 0) != 0) return false;
    std::vector<File> files(in_flight);
    // The vector must not grow, as requests carry pointers to its slots. With fewer paths than
    // slots, the spare slots stay idle.
    for (File &f : files) open_next(&f);
    while (pending_ > 0) {
      io_uring_submit(&ring_);
      io_uring_cqe *cqe;
      // Only waits; the completion stays in the ring for the peek loop below.
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) {
        ok_ = false;
        break;
      }
      while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
        auto *f = static_cast<File *>(io_uring_cqe_get_data(cqe));
        const int res = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        --pending_;
        answer(f, res);
      }
    }
    io_uring_queue_exit(&ring_);
    return ok_;
  }

 private:
  io_uring_sqe *sqe() {
    io_uring_sqe *s = io_uring_get_sqe(&ring_);
    if (!s) {
      io_uring_submit(&ring_);
      s = io_uring_get_sqe(&ring_);
    }
    // Counts closes as well, so the loop in run also waits for their answers.
    ++pending_;
    return s;
  }

  void open_next(File *f) {
    if (next_ >= paths_.size()) return;
    *f = File{};
    f->index = next_++;
    f->opening = true;
    io_uring_sqe *s = sqe();
    io_uring_prep_openat(s, AT_FDCWD, paths_[f->index].c_str(), O_RDONLY | O_CLOEXEC, 0);
    io_uring_sqe_set_data(s, f);
  }

  // No IOSQE_ASYNC, unlike case 5's ring: a cold read then waits for its
  // pages without taking a kernel worker, and with the flag the cold 4 KiB
  // row took 4 times as long.
  void read_more(File *f) {
    io_uring_sqe *s = sqe();
    io_uring_prep_read(s, f->fd, f->data + f->got, static_cast<unsigned>(f->len - f->got), f->got);
    io_uring_sqe_set_data(s, f);
  }

  // The slot takes its next file at once; the close's answer, which carries
  // no file, only says whether it worked.
  void close_and_move_on(File *f) {
    io_uring_sqe *s = sqe();
    // The request takes the descriptor's number here, before open_next resets the slot.
    io_uring_prep_close(s, f->fd);
    io_uring_sqe_set_data(s, nullptr);
    open_next(f);
  }

  void finish(File *f) {
    // The length and contents are checked before the buffer is freed; ok_ stays false once any
    // file fails.
    ok_ = ok_ && f->got == size_ && spot_check(f->data, f->got, f->index);
    std::free(f->data);
    close_and_move_on(f);
  }

  void answer(File *f, int res) {
    if (!f) {
      ok_ = ok_ && res == 0;
      return;
    }
    // The two flags tell which request this answers: opening first, then stating, and with both
    // clear a read.
    if (f->opening) {
      f->opening = false;
      if (res < 0) {
        ok_ = false;
        open_next(f);
        return;
      }
      f->fd = res;
      f->stating = true;
      io_uring_sqe *s = sqe();
      // AT_EMPTY_PATH asks about the open descriptor itself. The kernel writes into the slot's st,
      // which therefore stays untouched until the answer.
      io_uring_prep_statx(s, f->fd, "", AT_EMPTY_PATH, STATX_SIZE, &f->st);
      io_uring_sqe_set_data(s, f);
      return;
    }
    if (f->stating) {
      f->stating = false;
      if (res < 0) {
        ok_ = false;
        close_and_move_on(f);
        return;
      }
      f->len = static_cast<size_t>(f->st.stx_size);
      // Asks for at least one byte, because malloc(0) may return null.
      f->data = static_cast<unsigned char *>(std::malloc(f->len ? f->len : 1));
      if (f->len == 0)
        finish(f);
      else
        read_more(f);
      return;
    }
    if (res < 0) ok_ = false;
    if (res > 0) f->got += static_cast<size_t>(res);
    // A short read asks for the rest: 1000 of 4096 bytes leaves 3096 from offset 1000. An error or
    // an early end of file goes to finish with what has arrived.
    if (res > 0 && f->got < f->len)
      read_more(f);
    else
      finish(f);
  }

  const std::vector<std::string> &paths_;
  size_t size_;
  io_uring ring_{};
  size_t next_ = 0;
  unsigned pending_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string ring_small_files_unavailable() {
  io_uring_probe *probe = io_uring_get_probe();
  if (!probe) return "this process may not make io_uring rings";
  std::string missing;
  const std::pair<int, const char *> needed[] = {{IORING_OP_OPENAT, "IORING_OP_OPENAT"},
                                                 {IORING_OP_STATX, "IORING_OP_STATX"},
                                                 {IORING_OP_READ, "IORING_OP_READ"},
                                                 {IORING_OP_CLOSE, "IORING_OP_CLOSE"}};
  for (const auto &[op, name] : needed)
    if (!io_uring_opcode_supported(probe, op)) missing += std::string(missing.empty() ? "" : ", ") + name;
  io_uring_free_probe(probe);
  // An empty result means that all four operations are supported.
  if (missing.empty()) return missing;
  std::string note = "the kernel lacks ";
  return note += missing;
}

PeerRun ring_small_files(const std::vector<std::string> &paths, size_t size) {
  Batch batch(paths, size);
  // The time covers ring setup and teardown as well as the content checks.
  const int64_t start = now_ns();
  const bool ok = batch.run();
  return {ms_since(start), ok};
}

}  // namespace engine_bench
