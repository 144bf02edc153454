/*
 * Loads one file into a single heap block through libuv, with up to 32 reads of at most 1 MiB
 * queued at once on a loop of its own. start() queues the first reads; after that each completed
 * read queues its slot's next one from inside whichever uv_run call the caller makes. Callbacks
 * run on that calling thread, so the counters need no lock. stop() copes with a start() that gave
 * up halfway.
 */
#include "loader.hpp"

#ifdef NBIO_BENCH_HAVE_LIBUV
#include <uv.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#endif

namespace engine_bench {

#ifdef NBIO_BENCH_HAVE_LIBUV
namespace {

constexpr size_t request = 1 << 20;
constexpr size_t in_flight = 32;

class UvLoader : public Loader {
 public:
  bool start(const std::string &path, size_t size) override {
    if (uv_loop_init(&loop_) != 0) return false;
    loop_made_ = true;
    uv_fs_t open_req;
    file_ = uv_fs_open(nullptr, &open_req, path.c_str(), O_RDONLY | O_CLOEXEC, 0, nullptr);
    uv_fs_req_cleanup(&open_req);
    size_ = size;
    data_ = static_cast<unsigned char *>(std::malloc(size));
    if (file_ < 0 || !data_) return false;
    // Sized once, because libuv holds pointers into these elements and a later resize could move
    // them.
    slots_.resize(in_flight);
    for (auto &slot : slots_) {
      slot.owner = this;
      slot.req.data = &slot;
      next_piece(&slot);
    }
    return true;
  }

  bool step() override {
    uv_run(&loop_, UV_RUN_NOWAIT);
    return over();
  }

  bool step_after_wait() override {
    uv_run(&loop_, UV_RUN_ONCE);
    return over();
  }

  void finish() override {
    uv_run(&loop_, UV_RUN_DEFAULT);
  }

  const unsigned char *data() override { return failed_ ? nullptr : data_; }

  void stop() override {
    if (file_ >= 0) {
      uv_fs_t close_req;
      uv_fs_close(nullptr, &close_req, static_cast<uv_file>(file_), nullptr);
      uv_fs_req_cleanup(&close_req);
    }
    if (loop_made_) {
      // Drains what is still queued, as uv_loop_close returns UV_EBUSY while requests are active.
      uv_run(&loop_, UV_RUN_DEFAULT);
      uv_loop_close(&loop_);
    }
    std::free(data_);
  }

 private:
  struct Slot {
    UvLoader *owner;
    uv_fs_t req;
    size_t at = 0, len = 0;
  };

  // Even after a failure this waits for busy_ to reach 0, so no queued read can still write into
  // the buffer once the caller hears the load is over.
  bool over() const { return busy_ == 0 && (failed_ || moved_ == size_); }

  void read_at(Slot *slot) {
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(data_ + slot->at), static_cast<unsigned>(slot->len));
    if (uv_fs_read(&loop_, &slot->req, static_cast<uv_file>(file_), &buf, 1, static_cast<int64_t>(slot->at), done) != 0)
      failed_ = true;
    else
      ++busy_;
  }

  // Claims the next unclaimed range: a 2.5 MiB file gives two slots 1 MiB each and a third 512
  // KiB, and the rest stay idle.
  void next_piece(Slot *slot) {
    if (failed_ || next_ >= size_) return;
    slot->at = next_;
    slot->len = std::min(request, size_ - next_);
    next_ += slot->len;
    read_at(slot);
  }

  static void done(uv_fs_t *req) {
    auto *slot = static_cast<Slot *>(req->data);
    UvLoader *self = slot->owner;
    const ssize_t res = req->result;
    uv_fs_req_cleanup(req);
    --self->busy_;
    if (res <= 0) {
      self->failed_ = true;
      return;
    }
    self->moved_ += static_cast<size_t>(res);
    slot->at += static_cast<size_t>(res);
    slot->len -= static_cast<size_t>(res);
    // After a short read the slot asks for the remainder: 256 KiB out of 1 MiB leaves 768 KiB to
    // read, 256 KiB further on.
    if (slot->len > 0)
      self->read_at(slot);
    else
      self->next_piece(slot);
  }

  uv_loop_t loop_{};
  bool loop_made_ = false;
  int64_t file_ = -1;
  unsigned char *data_ = nullptr;
  size_t size_ = 0, moved_ = 0, next_ = 0;
  std::vector<Slot> slots_;
  unsigned busy_ = 0;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Loader> uv_loader() { return std::make_unique<UvLoader>(); }
#else
std::unique_ptr<Loader> uv_loader() { return nullptr; }
#endif

}  // namespace engine_bench
