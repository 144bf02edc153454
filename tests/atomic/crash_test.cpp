// Kills during a save never leave anything but the old or the new content.
#include "../child_start_retry.hpp"
#include "atomic_support.hpp"
#include "crash_series.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

class AtomicCrashDeferred : public ScratchDir {};

// The same kills, the save's open made on the engine (its temporary file
// made there, and the sweep of stale ones).
TEST_F(AtomicCrashDeferred, sigkill_at_any_point_of_a_save_opened_on_the_engine_leaves_the_old_or_the_new_content) {
  if (!async_run) GTEST_SKIP() << "an open on the engine needs NBIO_ASYNC";
  const CrashTally tally = run_crash_series(dir(), 4, 100, NBIO_ASYNC | NBIO_DEFER_OPEN);
  std::printf("%s", describe(tally).c_str());
  EXPECT_EQ(tally.failures, 0) << tally.first_failure;
  EXPECT_EQ(tally.runs, 100);
  EXPECT_GT(tally.killed, tally.runs / 4) << "too few kills landed before the saves ended";
}

// Each kill starts a child; under load Wine fails a start now and then
// with ERROR_INTERNAL_ERROR and starts it when asked again. That error
// alone is tried again, a few times; any other is given back at once.
struct StartTries {
  const char *name;
  std::vector<unsigned long> gives;  // what each try of the start gives, in turn
  unsigned long error;               // what the start reports at the end
  int tries;
};

void PrintTo(const StartTries &t, std::ostream *os) { *os << t.name; }

const StartTries start_tries[] = {
    {"started_at_once", {0}, 0, 1},
    {"internal_error_twice_then_started", {1359, 1359, 0}, 0, 3},
    {"other_error_is_not_tried_again", {5}, 5, 1},
    {"internal_error_then_another_stops_at_the_other", {1359, 2}, 2, 2},
    {"internal_error_every_time_fails_after_five_tries", {1359, 1359, 1359, 1359, 1359, 1359}, 1359, 5},
};

class ChildStartRetry : public ::testing::TestWithParam<StartTries> {};

TEST_P(ChildStartRetry, only_an_internal_error_is_tried_again) {
  const StartTries &t = GetParam();
  size_t calls = 0;
  const StartOutcome outcome = start_retrying(
      [&]() -> unsigned long { return calls < t.gives.size() ? t.gives[calls++] : (++calls, 0); },
      StartPolicy{5, std::chrono::milliseconds(0)});
  EXPECT_EQ(outcome.error, t.error) << "after " << outcome.tries << " tries";
  EXPECT_EQ(outcome.tries, t.tries) << "error " << outcome.error;
  EXPECT_EQ(calls, static_cast<size_t>(t.tries)) << "the start was called other than once per try";
}

INSTANTIATE_TEST_SUITE_P(Gives, ChildStartRetry, ::testing::ValuesIn(start_tries),
                         [](const auto &info) { return std::string(info.param.name); });

// The long-run program's command line: a count or a seed it cannot read
// whole, or a DIR that is no directory, must stop it before it runs a series
// other than the one asked for. The suite knows where the program is when
// its build passes NBIO_CRASH_RUN_PROGRAM.
#ifdef NBIO_CRASH_RUN_PROGRAM

namespace {

ProgramRun run_crash_run(const std::vector<std::string> &args) {
  std::vector<std::string> command{NBIO_CRASH_RUN_PROGRAM};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command);
}

constexpr const char *crash_run_usage = "usage: nbio_crash_run [RUNS [SEED [DIR]]]\n";

struct WrongLine {
  const char *name;
  std::vector<std::string> args;  // "@NAME" is NAME in the scratch directory
  const char *says;               // the line before the usage line, if any
};

void PrintTo(const WrongLine &w, std::ostream *os) { *os << w.name; }

const WrongLine wrong_lines[] = {
    {"runs_in_letters", {"abc"}, "nbio_crash_run: RUNS 'abc' is not a whole number from 0 to 2147483647\n"},
    {"runs_empty", {""}, "nbio_crash_run: RUNS '' is not a whole number from 0 to 2147483647\n"},
    {"runs_negative", {"-5"}, "nbio_crash_run: RUNS '-5' is not a whole number from 0 to 2147483647\n"},
    {"runs_with_a_letter_after", {"10x"}, "nbio_crash_run: RUNS '10x' is not a whole number from 0 to 2147483647\n"},
    {"runs_beyond_int", {"2147483648"},
     "nbio_crash_run: RUNS '2147483648' is not a whole number from 0 to 2147483647\n"},
    {"seed_with_a_point", {"10", "1.5"}, "nbio_crash_run: SEED '1.5' is not a whole number from 0 to 4294967295\n"},
    {"seed_beyond_32_bits", {"10", "4294967296"},
     "nbio_crash_run: SEED '4294967296' is not a whole number from 0 to 4294967295\n"},
    {"dir_in_brackets", {"10", "1", "[DIR]"},
     "nbio_crash_run: DIR '[DIR]' is not a directory (the brackets in the usage line mark arguments that may be "
     "left out)\n"},
    {"dir_missing", {"10", "1", "@missing"}, "nbio_crash_run: DIR '@missing' does not exist\n"},
    {"dir_is_a_file", {"10", "1", "@file"}, "nbio_crash_run: DIR '@file' is not a directory\n"},
    {"one_argument_too_many", {"10", "1", "@", "more"}, ""},
};

}  // namespace

class CrashRunCommandLine : public ScratchDir, public ::testing::WithParamInterface<WrongLine> {
 protected:
  std::string in_scratch(std::string text) const {
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir() + "/");
    return text;
  }
};

TEST_P(CrashRunCommandLine, wrong_argument_prints_why_and_usage_and_exits_2_without_a_run) {
  write_file(path("file"), pattern(10));
  std::vector<std::string> args;
  for (const std::string &arg : GetParam().args) args.push_back(in_scratch(arg));
  const ProgramRun run = run_crash_run(args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, in_scratch(GetParam().says) + crash_run_usage);
  EXPECT_EQ(run.out, "") << "a series ran although the command line was wrong";
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"file"}) << "the refused run made something in " << dir();
}

INSTANTIATE_TEST_SUITE_P(Lines, CrashRunCommandLine, ::testing::ValuesIn(wrong_lines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CrashRunHelp, help_prints_usage_on_standard_output_and_exits_0) {
  for (const char *flag : {"--help", "-h"}) {
    const ProgramRun run = run_crash_run({flag});
    EXPECT_EQ(run.status, 0) << flag << ": " << run.err;
    EXPECT_EQ(run.out.rfind(crash_run_usage, 0), 0u) << flag << ": " << run.out;
    EXPECT_EQ(run.err, "") << flag;
  }
}

class CrashRunTally : public ScratchDir {};

// The tally names the commit calls as the documentation does.
TEST_F(CrashRunTally, short_run_names_where_the_kills_landed_by_commit_call_and_exits_0) {
  const ProgramRun run = run_crash_run({"3", "7", dir()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("seed 7 in ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("runs 3: "), std::string::npos) << run.out;
  const size_t at = run.out.find("kills landed: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string landed = run.out.substr(at);
  for (const char *label : {" before the first step, ", " in data, ", " in writeback, ", " in file sync, ",
                            " in rename, ", " in directory sync\n"})
    EXPECT_NE(landed.find(label), std::string::npos) << "no '" << label << "' in: " << landed;
  EXPECT_EQ(entries(dir()), std::vector<std::string>{}) << "the run left its directory in " << dir();
}

#endif
