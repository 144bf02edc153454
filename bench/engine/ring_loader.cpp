/*
 * Loads one file into a heap buffer through io_uring, cut into pieces that are read side by side.
 * After start, each step collects finished reads, queues more and submits them in one go, until it
 * returns true. stop gives back the ring, the descriptor and the buffer, so the pointer from data
 * ends there.
 */
#include "loader.hpp"

#include <liburing.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace engine_bench {

namespace {

constexpr size_t request = 1 << 20;
constexpr unsigned in_flight = 64;
constexpr unsigned per_call = 32;

class RingLoader : public Loader {
 public:
  bool start(const std::string &path, size_t size) override {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || io_uring_queue_init(in_flight, &ring_, 0) != 0) return false;
    ring_made_ = true;
    size_ = size;
    data_ = static_cast<unsigned char *>(std::malloc(size));
    // A size of 2.5 MiB makes pieces of 1, 1 and 0.5 MiB. The list is complete before the first
    // read, as requests carry pointers into it.
    for (size_t at = 0; at < size; at += request) pieces_.push_back({at, std::min(request, size - at)});
    return data_ != nullptr;
  }

  bool step() override {
    io_uring_cqe *cqe;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
      auto *p = static_cast<Piece *>(io_uring_cqe_get_data(cqe));
      const int res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      --flying_;
      if (res <= 0) {
        failed_ = true;
        continue;
      }
      // After a short read the piece shrinks to its rest: 600 KiB out of 1 MiB leaves 424 KiB,
      // queued again from there.
      p->at += static_cast<size_t>(res);
      p->len -= static_cast<size_t>(res);
      moved_ += static_cast<size_t>(res);
      if (p->len > 0) queue(p);
    }
    for (unsigned n = 0; n < per_call && flying_ < in_flight && next_ < pieces_.size(); ++n) queue(&pieces_[next_++]);
    if (queued_) {
      io_uring_submit(&ring_);
      queued_ = 0;
    }
    return flying_ == 0 && (failed_ || moved_ == size_);
  }

  bool step_after_wait() override {
    io_uring_cqe *cqe;
    // Waiting does not consume the completion; step picks it up.
    if (flying_ > 0) io_uring_wait_cqe(&ring_, &cqe);
    return step();
  }

  const unsigned char *data() override { return failed_ ? nullptr : data_; }

  void stop() override {
    if (ring_made_) io_uring_queue_exit(&ring_);
    if (fd_ >= 0) close(fd_);
    std::free(data_);
  }

 private:
  struct Piece {
    size_t at, len;
  };

  void queue(Piece *p) {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_prep_read(sqe, fd_, data_ + p->at, static_cast<unsigned>(p->len), p->at);
    // Hands the read to a kernel worker, so the submit call does not copy cached pages itself.
    sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data(sqe, p);
    ++flying_;
    ++queued_;
  }

  io_uring ring_{};
  bool ring_made_ = false;
  int fd_ = -1;
  unsigned char *data_ = nullptr;
  size_t size_ = 0, moved_ = 0, next_ = 0;
  std::vector<Piece> pieces_;
  unsigned flying_ = 0, queued_ = 0;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Loader> ring_loader() { return std::make_unique<RingLoader>(); }

}  // namespace engine_bench
