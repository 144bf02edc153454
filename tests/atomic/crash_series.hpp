// Crash series: a child saves new content over a file through
// NBIO_MODE_WRITE_ATOMIC and is killed at a random point (SIGKILL; on
// Windows TerminateProcess, the child being this program started again); after
// each kill the file must hold exactly the old content or exactly the new,
// and once the kills are over one more save must leave no temporary file.
// Used by the suite (a few hundred runs, fixed seeds) and by the long-run
// program nbio_crash_run.
#pragma once

#include <cstdint>
#include <string>

namespace nbio_test {

struct CrashTally {
  int runs = 0;
  int killed = 0;                // children the signal ended
  int finished = 0;              // children that completed their save first
  int held_old = 0;              // after a kill, the target held the old content
  int held_new = 0;              // ... or the new
  int temp_left = 0;             // kills after which a temporary file was there
  int temp_after_last_save = 0;  // temporary files left after the kills and one more save
  int killed_in_setup = 0;       // before the first nbio_iterate call
  int killed_in_data = 0;        // during the data steps
  int killed_in_commit[4] = {};  // during writeback, file sync, rename, directory sync
  int failures = 0;              // runs that broke the guarantee
  std::string first_failure;     // what the first of them saw
};

// Runs `runs` kills in `dir` (which must exist and be empty), choosing sizes
// and kill points from `seed`; the children open with `flags` (NBIO_ASYNC or
// 0) OR-ed into the mode.
CrashTally run_crash_series(const std::string &dir, uint32_t seed, int runs, unsigned flags = 0);

// One line per figure, for logs.
std::string describe(const CrashTally &tally);

}  // namespace nbio_test
