/*
 * Loads a file through one async nbio handle behind the Loader interface: start opens it and
 * begins the read, each step is one nbio_iterate, and stop cancels and frees it.
 */
#include "loader.hpp"

#include <nbio/nbio.h>

namespace engine_bench {

namespace {

class NbioLoader : public Loader {
 public:
  bool start(const std::string &path, size_t size) override {
    handle_ = nbio_open(path.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!handle_) return false;
    size_t len = 0;
    nbio_get_ptr(handle_, &len);
    // The handle stays open on a mismatch, so the caller owes a stop even after a false start.
    if (len != size) return false;
    nbio_begin_read(handle_);
    return true;
  }
  bool step() override { return nbio_iterate(handle_); }
  bool step_after_wait() override {
    nbio_wait(handle_, 1000);
    return nbio_iterate(handle_);
  }
  const unsigned char *data() override {
    if (nbio_get_error(handle_) != 0) return nullptr;
    return static_cast<const unsigned char *>(nbio_get_ptr(handle_, nullptr));
  }
  void stop() override {
    nbio_cancel(handle_);
    nbio_free(handle_);
    handle_ = nullptr;
  }

 private:
  nbio_t *handle_ = nullptr;
};

}  // namespace

std::unique_ptr<Loader> nbio_loader() { return std::make_unique<NbioLoader>(); }

}  // namespace engine_bench
