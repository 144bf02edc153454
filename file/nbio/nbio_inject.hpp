// SPDX-License-Identifier: MIT
// Built into test libraries only: the test program decides the result of
// each completion of an engine (the ring's, the workers'), so device errors,
// a full disk and short transfers can be had at chosen requests.
#pragma once

#include <cstddef>

// `request` counts the transfer's submissions from 1 (a resubmitted rest
// counts again), 0 for a commit call; `res` is what the system answered
// (bytes or -errno) for `asked` bytes at `at` in the buffer, which the test
// may overwrite as a device would.
extern "C" int nbio_inject_completion(unsigned request, int res, void *at, size_t asked);
