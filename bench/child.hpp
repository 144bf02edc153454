// Runs each measured case in a process of its own, started afresh with
// exec, so no case inherits another's heap, page tables or peak memory.
#pragma once

#include "sample.hpp"

#include <cstddef>
#include <string>

namespace bench {

class ChildRunner {
 public:
  // `self` is this program, run again with --child for every case.
  explicit ChildRunner(std::string self);
  ~ChildRunner();
  ChildRunner(const ChildRunner &) = delete;
  ChildRunner &operator=(const ChildRunner &) = delete;

  // Runs case `index` on `job`; false when the child failed or the case
  // did not move the right bytes. The sample stays valid until the next run.
  bool run(size_t index, const Job &job);
  const Sample &sample() const { return *shared_; }

 private:
  std::string self_;
  int fd_ = -1;
  Sample *shared_ = nullptr;
};

// The child's side: `argv` after "--child". Returns the exit status.
int child_main(int argc, char **argv);

}  // namespace bench
