// Built into test libraries only: the test program decides the result of
// each ring completion, so device errors, a full disk and short transfers
// can be had at chosen requests.
#pragma once

#include <cstddef>

// `request` counts the transfer's submissions from 1 (a resubmitted rest
// counts again); `res` is what the kernel answered for `asked` bytes at
// `at` in the buffer, which the test may overwrite as a device would.
extern "C" int nbio_inject_completion(unsigned request, int res, void *at, size_t asked);
