/*
 * Routes each completion result through one process-wide replaceable function, which guard objects
 * set and clear.
 */
#include "completion_faults.hpp"

#include <utility>

namespace {

nbio_test::CompletionFault active;

}  // namespace

extern "C" int nbio_inject_completion(unsigned request, int res, void *at, size_t asked) {
  return active ? active(request, res, at, asked) : res;
}

namespace nbio_test {

CompletionFaults::CompletionFaults(CompletionFault fault) { active = std::move(fault); }

// Clears the fault without restoring an earlier one, so guards must not overlap.
CompletionFaults::~CompletionFaults() { active = nullptr; }

}  // namespace nbio_test
