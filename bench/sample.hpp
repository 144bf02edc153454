// What one measured run of a case hands back to the parent process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// The piece size of every stepped transfer and of the piecewise baselines.
constexpr size_t piece = 65536;
// Enough step slots for a 1 GiB file plus the final call, and for the many
// short calls of an async load; calls beyond are not timed one by one.
constexpr size_t max_steps = size_t{1} << 20;

// Lives in memory shared between the parent and the child that runs the case.
struct Sample {
  int64_t total_ns;  // the timed part of the case
  int64_t open_ns;   // the part of it spent opening (and allocating)
  int64_t base_kib;  // resident memory when the case began
  int64_t peak_kib;  // peak resident memory when it ended
  int64_t caller_cpu_ns;  // CPU time of the thread that ran the transfer
  int64_t process_cpu_ns; // CPU time of the whole process, kernel workers included
  uint32_t steps;    // entries used in step_ns
  uint32_t ok;       // the case moved and checked the right bytes
  int64_t step_ns[max_steps];
};

// One run: the file to use, its size, and how often a small case repeats.
struct Job {
  const char *path;
  size_t size;
  int reps;
};

}  // namespace bench
