// Replaces the results of chosen ring completions, for the programs linked
// with the fault-injecting build of the library.
#pragma once

#include <cstddef>
#include <functional>

namespace nbio_test {

// Called for every completion with the transfer's submission count (from 1),
// the kernel's result, where the request's bytes go and how many were asked;
// returns the result nbio sees.
using CompletionFault = std::function<int(unsigned request, int res, void *at, size_t asked)>;

// Installs `fault` until the guard goes out of scope.
class CompletionFaults {
 public:
  explicit CompletionFaults(CompletionFault fault);
  ~CompletionFaults();
  CompletionFaults(const CompletionFaults &) = delete;
  CompletionFaults &operator=(const CompletionFaults &) = delete;
};

// Makes a worker-engine step find the engine's lock busy whenever `busy`
// says so, until the guard goes out of scope; called on the stepping
// thread.
class StepLockBusy {
 public:
  explicit StepLockBusy(std::function<bool()> busy);
  ~StepLockBusy();
  StepLockBusy(const StepLockBusy &) = delete;
  StepLockBusy &operator=(const StepLockBusy &) = delete;
};

}  // namespace nbio_test
