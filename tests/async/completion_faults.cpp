/*
 * Two process-wide hooks, set and cleared by the guards, are consulted by the C-linkage functions
 * the library calls.
 */
#include "completion_faults.hpp"

#include <utility>

namespace {

nbio_test::CompletionFault active;
std::function<bool()> lock_busy;

}  // namespace

// Without a fault installed, the kernel's result passes through unchanged.
extern "C" int nbio_inject_completion(unsigned request, int res, void *at, size_t asked) {
  return active ? active(request, res, at, asked) : res;
}

extern "C" bool nbio_inject_step_lock_busy() { return lock_busy && lock_busy(); }

namespace nbio_test {

CompletionFaults::CompletionFaults(CompletionFault fault) { active = std::move(fault); }

// Clears the hook, restoring no earlier one, so guards must not nest.
CompletionFaults::~CompletionFaults() { active = nullptr; }

StepLockBusy::StepLockBusy(std::function<bool()> busy) { lock_busy = std::move(busy); }

StepLockBusy::~StepLockBusy() { lock_busy = nullptr; }

}  // namespace nbio_test
