// Seccomp filters that refuse one io_uring call from now on, as container
// runtimes install them: before a ring exists (io_uring_setup) or after
// (io_uring_enter).
#pragma once

namespace engine_bench {

// Makes the system call `nr` fail with EPERM in this thread and the threads
// it starts later. False when the filter cannot be installed.
bool refuse_syscall(long nr);

// Applies the named variant ("setup refused" or "enter refused"); an empty
// name does nothing. For "enter refused" the caller makes its ring first.
bool apply_refusal(const char *variant);

}  // namespace engine_bench
