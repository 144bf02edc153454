// SPDX-License-Identifier: MIT
// Built into test libraries only: the test program decides the result of
// each completion of an engine (the ring's, the workers'), so device errors,
// a full disk and short transfers can be had at chosen requests.
#pragma once

#include <cstddef>

// `request` counts the transfer's submissions from 1 (a resubmitted rest
// counts again); `res` is what the system answered
// (bytes or -errno) for `asked` bytes at `at` in the buffer, which the test
// may overwrite as a device would.
extern "C" int nbio_inject_completion(unsigned request, int res, void *at, size_t asked);

// Whether a step on the worker engine finds the engine's lock held too
// long to wait for: true makes the step leave what it would hand out, and
// the answers it would credit, to the next step.
extern "C" bool nbio_inject_step_lock_busy(void);
