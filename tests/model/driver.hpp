// Runs operation sequences on real handles and real files and compares every
// result, every buffer handed out and every file on disk with the model.
#pragma once

#include "model.hpp"
#include "source.hpp"

#include <nbio/nbio.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace nbio_model {

struct DriverOptions {
  // Out of 1000 operations, how many are a misuse run in a forked child.
  unsigned misuse_per_mille = 2;
  // Whether to try a resize the allocator must refuse; off under libFuzzer,
  // whose malloc limit treats such a request as a crash.
  bool huge_resize = true;
  // OR-ed into every mode opened: NBIO_ASYNC runs the transfers on the ring,
  // NBIO_DEFER_OPEN with it the opens too.
  unsigned open_flags = 0;
};

class Driver {
 public:
  // Files live in `dir`, which must exist and stay the driver's alone.
  Driver(std::string dir, DriverOptions options);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Runs operations until `max_ops` more have run or the source runs dry,
  // then frees every handle and removes the files. Returns an empty string
  // when everything matched the model, otherwise what differed and the
  // operations that led there.
  std::string run(Source &source, uint64_t max_ops);

  uint64_t operations() const { return operations_; }
  uint64_t misuses() const { return misuses_; }

 private:
  struct Slot {
    std::string path;
    std::shared_ptr<File> at_path;
    Handle model;
    nbio_t *real = nullptr;
    // An async transfer is under way: the model moves it only once the
    // real one has ended, since how many calls it takes is the device's.
    bool in_flight = false;
    size_t seen_progress = 0;
  };

  bool step();
  bool pick(uint32_t bound, uint32_t *out);
  size_t pick_size();
  void note(const Slot &slot, const std::string &what);
  void expect(bool holds, const std::string &what);

  void open(Slot &slot);
  void settle_deferred_open(Slot &slot, const OpenOutcome &want, int &real_errno);
  void begin(Slot &slot, bool read);
  void iterate(Slot &slot);
  void iterate_in_flight(Slot &slot, bool ended);
  void cancel_in_flight(Slot &slot);
  void finish_in_flight(Slot &slot);
  void take_rename(Slot &slot);
  void adopt_disk(Slot &slot, const Content &before);
  void resize(Slot &slot);
  void resize_huge(Slot &slot);
  void get_ptr(Slot &slot, bool with_len);
  void fill(Slot &slot);
  void cancel(Slot &slot);
  void free(Slot &slot);
  void null_calls();
  bool may_change_file(const Slot &slot) const;
  void change_file(Slot &slot, unsigned how);
  bool rename_over(const std::string &from, const std::string &to, bool to_is_open);
  void misuse(Slot &slot);

  void check_state(Slot &slot);
  void check_disk(const Slot &slot);
  void close_all();
  void check_no_temp_left();
  void fill_pattern(unsigned char *at, size_t len);

  std::string dir_;
  DriverOptions options_;
  Slot slots_[2];
  Source *source_ = nullptr;
  std::deque<std::string> log_;
  uint64_t operations_ = 0;
  uint64_t misuses_ = 0;
  uint32_t next_seed_ = 1;
};

}  // namespace nbio_model
