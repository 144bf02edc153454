// A child of fork() holds copies of its parent's async handles, idle or
// busy, whose requests and temporary files are the parent's. Whatever the
// child does with its copies must end, on the engines it makes of its own,
// and must leave the parent's transfer, its bytes and its temporary file
// alone. A watchdog turns a child that hangs into a SIGALRM the assertion
// reports, with the step the child had begun, so a hang never hangs the
// suite. Every handle here is async (the suite opens them so), on whichever
// engine this run picked.
#ifndef _WIN32

#include "../atomic/atomic_support.hpp"

#include <nbio/nbio.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using namespace nbio_test;

namespace {

// Far beyond what any child here takes, valgrind's slowdown included.
constexpr unsigned watchdog_seconds = 20;

// How a child that found something wrong exits: one code per step.
enum ChildExit : int {
  child_ok = 0,
  still_busy = 10,
  load_error,
  load_bytes,
  cancel_left_busy,
  save_bytes,
  reopen_failed,
};

const char *exit_meaning(int code) {
  switch (code) {
    case child_ok: return "fine";
    case still_busy: return "its transfer was still busy after a minute";
    case load_error: return "its load ended with an error";
    case load_bytes: return "its load ended with bytes other than the file's";
    case cancel_left_busy: return "nbio_cancel left the handle withholding its buffer";
    case save_bytes: return "its save reported success but the target holds other bytes";
    case reopen_failed: return "it could not open the file";
    case 99: return "valgrind found errors in the child";
    default: return "not one of this test's codes";
  }
}

// Written to the captured output as the child begins each step, so that the
// watchdog's kill says where the child hung.
void child_step(const char *what) {
  std::printf("%s; ", what);
  std::fflush(stdout);
}

[[noreturn]] void child_fails(ChildExit code) {
  std::fflush(stdout);
  _exit(code);
}

// Runs `body` in a forked child that the watchdog kills if it has not
// ended in time.
ChildResult in_watched_child(const std::function<void()> &body) {
  return run_in_child([&] {
    alarm(watchdog_seconds);
    body();
  });
}

std::string outcome(const ChildResult &c) {
  std::string what;
  if (c.exited) {
    what = "exit " + std::to_string(c.exit_code) + " (" + exit_meaning(c.exit_code) + ")";
  } else if (c.signal == SIGALRM) {
    what = "hung: killed by the watchdog's SIGALRM after " + std::to_string(watchdog_seconds) + " s";
  } else if (c.signal != 0) {
    what = "killed by signal " + std::to_string(c.signal) + " (" + strsignal(c.signal) + ")";
  } else {
    what = "never ran (pipe or fork failed)";
  }
  return what + "; the child's steps: " + (c.out.empty() ? "none begun" : c.out);
}

bool ended_well(const ChildResult &c) { return c.exited && c.exit_code == child_ok; }

// Steps a started transfer to its end, waiting on the engine between the
// calls; false if it is still busy after a minute.
bool finish(nbio_t *h) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!nbio_iterate(h)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    nbio_wait(h, 100);
  }
  return true;
}

// The calls a started transfer takes with finish()'s waits between them,
// `commit_from` set to the first call after which every byte is in but the
// handle is still busy (a mode-6 save's commit steps); -1 if it never ends.
int count_calls(nbio_t *h, int *commit_from = nullptr) {
  size_t len = 0;
  nbio_get_ptr(h, &len);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int calls = 1;; ++calls) {
    if (nbio_iterate(h)) return calls;
    if (commit_from && *commit_from < 0 && nbio_get_progress(h) == len) *commit_from = calls;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    nbio_wait(h, 100);
  }
}

// The parent's own calls before the fork, as count_calls makes them: the
// phase of the transfer the fork then lands in.
std::string step_parent(nbio_t *h, int calls) {
  for (int i = 0; i < calls; ++i) {
    if (nbio_iterate(h)) return "after the end (the save ended at call " + std::to_string(i + 1) + ")";
    nbio_wait(h, 100);
  }
  size_t len = 0;
  nbio_get_ptr(h, &len);
  return nbio_get_progress(h) < len ? "in the data" : "in the commit steps";
}

std::vector<std::string> temporaries(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : entries(dir))
    if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
  return found;
}

std::string listed(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

std::string error_text(int error) {
  return error == ENOENT ? "ENOENT: the parent's temporary file was renamed or removed under it"
                         : errno_name(error);
}

enum class Act {
  step,           // steps the copy to its end (an idle load: loads again), then frees it
  cancel,         // cancels the copy and exits holding it
  cancel_free,    // cancels the copy, then frees it
  cancel_reload,  // cancels the copy, loads again, then frees it
  free_it,        // frees the idle copy
  save,           // saves the idle copy's buffer, then frees it
};

struct ForkCase {
  const char *name;
  size_t len;
  int parent_calls;  // the parent's calls before the fork; -1: an idle handle
  Act act;
};

void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<ForkCase> &info) { return info.param.name; }

class Fork : public ScratchDir {
 protected:
  std::string target() const { return path("f"); }
};

}  // namespace

// Loads: the child moves its copy's whole transfer again on its own
// engines, exact, and the parent's load finishes exact beside it.
class ForkedLoad : public Fork, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkedLoad, child_ends_its_copy_and_the_parents_load_stays_exact) {
  const ForkCase c = GetParam();
  const auto content = pattern(c.len, 5);
  write_file(target(), content);
  nbio_t *h = nbio_open(target().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << target() << ": " << open_error();
  if (c.parent_calls < 0) {
    nbio_begin_read(h);
    ASSERT_TRUE(finish(h)) << "the parent's first load never ended";
    ASSERT_EQ(nbio_get_error(h), 0) << errno_name(nbio_get_error(h));
  } else {
    nbio_begin_read(h);
    for (int i = 0; i < c.parent_calls; ++i) nbio_iterate(h);
  }
  const ChildResult child = in_watched_child([&] {
    const auto load_exact = [&] {
      if (!finish(h)) child_fails(still_busy);
      if (nbio_get_error(h) != 0) child_fails(load_error);
      if (buffer_of(h) != content) child_fails(load_bytes);
    };
    if (c.act == Act::step) {
      child_step(c.parent_calls < 0 ? "loading the idle copy again" : "stepping the busy copy");
      if (c.parent_calls < 0) nbio_begin_read(h);
      load_exact();
    } else {
      child_step("cancelling");
      nbio_cancel(h);
      if (nbio_get_ptr(h, nullptr) == nullptr) child_fails(cancel_left_busy);
      if (c.act == Act::cancel_reload) {
        child_step("loading again");
        nbio_begin_read(h);
        load_exact();
      }
    }
    child_step("freeing");
    nbio_free(h);
  });
  EXPECT_TRUE(ended_well(child)) << c.name << ": " << outcome(child);
  if (c.parent_calls < 0) nbio_begin_read(h);
  ASSERT_TRUE(finish(h)) << c.name << ": the parent's load still busy after a minute";
  EXPECT_EQ(nbio_get_error(h), 0) << c.name << ": the parent's load: " << errno_name(nbio_get_error(h));
  EXPECT_TRUE(buffer_of(h) == content) << c.name << ": the parent's load holds other bytes";
  nbio_free(h);
}

// 2 MiB: more than the requests one handle keeps in flight, so a fork after
// the first calls finds requests in flight and more still to hand out.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ForkedLoad,
    ::testing::Values(ForkCase{"idle_copy_loaded_again", 2 << 20, -1, Act::step},
                      ForkCase{"busy_after_0_calls_stepped", 2 << 20, 0, Act::step},
                      ForkCase{"busy_after_1_call_stepped", 2 << 20, 1, Act::step},
                      ForkCase{"busy_after_2_calls_stepped", 2 << 20, 2, Act::step},
                      ForkCase{"busy_after_0_calls_cancelled_freed", 2 << 20, 0, Act::cancel_free},
                      ForkCase{"busy_after_1_call_cancelled_freed", 2 << 20, 1, Act::cancel_free},
                      ForkCase{"busy_after_2_calls_cancelled_freed", 2 << 20, 2, Act::cancel_free},
                      ForkCase{"busy_after_0_calls_cancelled_loaded_again", 2 << 20, 0, Act::cancel_reload},
                      ForkCase{"busy_after_1_call_cancelled_loaded_again", 2 << 20, 1, Act::cancel_reload},
                      ForkCase{"busy_after_2_calls_cancelled_loaded_again", 2 << 20, 2, Act::cancel_reload}),
    case_name);

// Mode-6 saves: whatever the child does with its copy, the parent's save
// ends with error 0, the target holds exactly its bytes, and no temporary
// file is left once both have ended. A child stepping a copy saves through
// a temporary file of its own (the same bytes: its buffer is a copy) or
// ends its save with an error; either is accepted.
class ForkedSave : public Fork, public ::testing::WithParamInterface<ForkCase> {
 protected:
  const std::vector<unsigned char> old_ = pattern(1000, 9);

  // The child's side, on its copy `h` of a save of `content`.
  void act_in_child(nbio_t *h, Act act, const std::vector<unsigned char> &content) {
    switch (act) {
      case Act::step:
      case Act::save: {
        if (act == Act::save) {
          child_step("saving the idle copy");
          nbio_begin_write(h);
        } else {
          child_step("stepping the busy copy");
        }
        if (!finish(h)) child_fails(still_busy);
        const int error = nbio_get_error(h);
        std::printf("its save ended with %s; ", error == 0 ? "0" : errno_name(error).c_str());
        if (error == 0 && read_file(target()) != content) child_fails(save_bytes);
        break;
      }
      case Act::cancel:
      case Act::cancel_free:
        child_step("cancelling");
        nbio_cancel(h);
        if (nbio_get_ptr(h, nullptr) == nullptr) child_fails(cancel_left_busy);
        if (act == Act::cancel) return;
        break;
      case Act::free_it:
      case Act::cancel_reload:
        break;
    }
    child_step("freeing");
    nbio_free(h);
  }

  // The parent's side once the child has ended: its save (started or not)
  // stepped to the end, then freed, with nothing left behind.
  void parent_finishes(nbio_t *h, const std::vector<unsigned char> &content, const std::string &at) {
    ASSERT_TRUE(finish(h)) << at << ": the parent's save still busy after a minute";
    EXPECT_EQ(nbio_get_error(h), 0) << at << ": the parent's save ended with " << error_text(nbio_get_error(h));
    nbio_free(h);
    EXPECT_TRUE(read_file(target()) == content)
        << at << ": the target does not hold the parent's bytes (" << read_file(target()).size() << " bytes)";
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{}) << at << ": temporary files left";
  }
};

TEST_P(ForkedSave, child_leaves_the_parents_save_and_its_temporary_file_alone) {
  const ForkCase c = GetParam();
  const auto content = pattern(c.len, 1);
  if (c.parent_calls < 0) {
    // An idle copy of a handle whose temporary file nbio_open made and no
    // save has used yet.
    write_file(target(), old_);
    nbio_t *h = open_atomic_filled(target(), content);
    ASSERT_NE(h, nullptr) << target() << ": " << open_error();
    const auto before = temporaries(dir());
    ASSERT_EQ(before.size(), 1u) << "the open's temporary file: " << listed(before);
    const ChildResult child = in_watched_child([&] { act_in_child(h, c.act, content); });
    EXPECT_TRUE(ended_well(child)) << c.name << ": " << outcome(child);
    const auto after = temporaries(dir());
    EXPECT_TRUE(std::find(after.begin(), after.end(), before[0]) != after.end())
        << c.name << ": the child removed the parent's temporary file " << before[0] << "; left: " << listed(after);
    nbio_begin_write(h);
    parent_finishes(h, content, c.name);
    return;
  }

  // The calls the parent's save takes here, and where its commit steps
  // begin: the forks below land at each of them, or for a long save at its
  // first calls, its middle and every call from its commit steps on.
  write_file(target(), old_);
  nbio_t *dry = open_atomic_filled(target(), content);
  ASSERT_NE(dry, nullptr) << target() << ": " << open_error();
  nbio_begin_write(dry);
  int commit_from = -1;
  const int calls = count_calls(dry, &commit_from);
  ASSERT_GT(calls, 0) << "the dry run's save never ended";
  ASSERT_EQ(nbio_get_error(dry), 0) << "the dry run's save: " << errno_name(nbio_get_error(dry));
  nbio_free(dry);
  constexpr int all_calls_up_to = 24;
  std::set<int> forks;
  if (calls <= all_calls_up_to) {
    for (int k = 0; k <= calls; ++k) forks.insert(k);
  } else {
    forks = {0, 1, 2, calls / 2};
    const int commit = commit_from > 0 ? commit_from : calls - 4;
    for (int k = std::max(3, std::min(commit - 1, calls - 12)); k <= calls; ++k) forks.insert(k);
  }

  for (const int k : forks) {
    write_file(target(), old_);
    nbio_t *h = open_atomic_filled(target(), content);
    ASSERT_NE(h, nullptr) << target() << ": " << open_error();
    nbio_begin_write(h);
    const std::string at = std::string(c.name) + ", forked after the parent's call " + std::to_string(k) + " of " +
                           std::to_string(calls) + ", " + step_parent(h, k);
    const ChildResult child = in_watched_child([&] { act_in_child(h, c.act, content); });
    // One failing fork point tells the fault; the rest would only repeat it
    // (or wait out the watchdog again).
    ASSERT_TRUE(ended_well(child)) << at << ": " << outcome(child);
    parent_finishes(h, content, at);
    if (HasFailure()) return;
  }
}

// 64 KiB is a few write requests, so every call of the save is a fork
// point; 3 MiB keeps requests of its data in flight across the fork.
INSTANTIATE_TEST_SUITE_P(Shapes, ForkedSave,
                         ::testing::Values(ForkCase{"idle_copy_freed", 64 << 10, -1, Act::free_it},
                                           ForkCase{"idle_copy_saved", 64 << 10, -1, Act::save},
                                           ForkCase{"busy_64k_stepped", 64 << 10, 0, Act::step},
                                           ForkCase{"busy_64k_cancelled", 64 << 10, 0, Act::cancel},
                                           ForkCase{"busy_64k_cancelled_freed", 64 << 10, 0, Act::cancel_free},
                                           ForkCase{"busy_3m_stepped", 3 << 20, 0, Act::step},
                                           ForkCase{"busy_3m_cancelled", 3 << 20, 0, Act::cancel},
                                           ForkCase{"busy_3m_cancelled_freed", 3 << 20, 0, Act::cancel_free}),
                         case_name);

// The C++ owner destroyed in a child: its destructor cancels and frees the
// copy, and must return, busy or idle; the parent's handle then ends well.
struct CppCase {
  const char *name;
  nbio::mode how;
  bool busy;
};

void PrintTo(const CppCase &c, std::ostream *os) { *os << c.name; }

class ForkedCppHandle : public Fork, public ::testing::WithParamInterface<CppCase> {};

TEST_P(ForkedCppHandle, destroying_the_childs_copy_returns) {
  const CppCase c = GetParam();
  const bool saving = c.how == nbio::mode::write_atomic;
  const auto content = pattern(2 << 20, 3);
  write_file(target(), saving ? pattern(1000, 9) : content);
  std::error_code ec;
  std::optional<nbio::handle> file = nbio::open(target().c_str(), c.how, ec);
  ASSERT_FALSE(ec) << target() << ": " << ec.message();
  if (saving) {
    ASSERT_FALSE(file->resize(content.size()));
    std::memcpy(file->buffer().data(), content.data(), content.size());
  }
  if (c.busy) {
    ASSERT_FALSE(saving ? file->begin_write() : file->begin_read());
    file->step();
  }
  const ChildResult child = in_watched_child([&] {
    child_step("destroying the handle");
    file.reset();
  });
  EXPECT_TRUE(ended_well(child)) << c.name << ": " << outcome(child);
  if (!file->busy()) {
    ASSERT_FALSE(saving ? file->begin_write() : file->begin_read());
  }
  ec = nbio::finish(*file);
  EXPECT_FALSE(ec) << c.name << ": the parent's transfer: " << error_text(ec.value());
  if (!saving) {
    const auto got = file->buffer();
    EXPECT_TRUE(got.size() == content.size() && std::memcmp(got.data(), content.data(), got.size()) == 0)
        << c.name << ": the parent's load holds other bytes";
  }
  file.reset();
  if (saving) {
    EXPECT_TRUE(read_file(target()) == content) << c.name << ": the target does not hold the parent's bytes";
    EXPECT_EQ(temporaries(dir()), std::vector<std::string>{}) << c.name << ": temporary files left";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForkedCppHandle,
                         ::testing::Values(CppCase{"busy_load", nbio::mode::read, true},
                                           CppCase{"idle_load", nbio::mode::read, false},
                                           CppCase{"busy_save", nbio::mode::write_atomic, true},
                                           CppCase{"idle_save", nbio::mode::write_atomic, false}),
                         [](const ::testing::TestParamInfo<CppCase> &info) { return std::string(info.param.name); });

#endif
