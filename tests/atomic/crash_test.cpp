// Kills during a save never leave anything but the old or the new content.
#include "atomic_support.hpp"
#include "crash_series.hpp"

#include <cstdint>
#include <cstdio>

using namespace nbio_test;

class AtomicCrash : public ScratchDir, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AtomicCrash, sigkill_at_any_point_leaves_exactly_the_old_or_the_new_content) {
  const CrashTally tally = run_crash_series(dir(), GetParam(), 100, async_run ? NBIO_ASYNC : 0);
  std::printf("%s", describe(tally).c_str());
  RecordProperty("kills_survived", tally.killed - tally.failures);
  EXPECT_EQ(tally.failures, 0) << tally.first_failure;
  EXPECT_EQ(tally.runs, 100);
  EXPECT_GT(tally.killed, tally.runs / 4) << "too few kills landed before the saves ended";
}

INSTANTIATE_TEST_SUITE_P(Seeds, AtomicCrash, ::testing::Values(1u, 2u, 3u));
