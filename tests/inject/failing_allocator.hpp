// An allocator that fails the nth allocation on request, in the manner of
// SQLite's fault simulation. It replaces malloc, calloc, realloc, free and
// operator new and delete for the whole test program, so the allocations
// stdio makes inside fopen and for its stream buffers fail as well as the
// module's own.
#pragma once

#include <cstdint>

namespace nbio_alloc {

// False where a sanitizer owns malloc and the replacement is not built.
bool available();

// From now on, counts allocations and makes allocation number `n` fail
// (1 is the next one) with errno ENOMEM.
void fail_nth(uint64_t n);

// Stops counting and failing.
void disarm();

// Whether the armed failure has struck since fail_nth().
bool struck();

// Blocks allocated minus blocks freed since fail_nth().
int64_t live_blocks();

}  // namespace nbio_alloc
