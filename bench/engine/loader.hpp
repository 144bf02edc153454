// One way of loading a large file into fresh memory, driven a call at a
// time so that nbio and its baselines can be paced alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace engine_bench {

class Loader {
 public:
  virtual ~Loader() = default;
  // Opens the file and starts loading it into fresh memory; false on failure.
  virtual bool start(const std::string &path, size_t size) = 0;
  // One call of the caller's loop, which never waits; true once the load is
  // over (finished or failed).
  virtual bool step() = 0;
  // The call of a caller with nothing else to do: it sleeps until this way
  // has an answer to hand over (or has nothing in flight), then steps.
  virtual bool step_after_wait() = 0;
  // Loads to the end as fast as this way allows.
  virtual void finish() {
    while (!step()) {
    }
  }
  // The loaded bytes once the load is over, null if it failed.
  virtual const unsigned char *data() = 0;
  // Closes the file and frees the memory.
  virtual void stop() = 0;
};

std::unique_ptr<Loader> nbio_loader();
// io_uring at the settings of nbio's ring: requests of 1 MiB, 64 in flight,
// at most 32 submitted a call, each with IOSQE_ASYNC.
std::unique_ptr<Loader> ring_loader();
// libuv's thread pool, 32 requests of 1 MiB in flight with uv_fs_read; null
// where the benchmark was built without libuv.
std::unique_ptr<Loader> uv_loader();

}  // namespace engine_bench
