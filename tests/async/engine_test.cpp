// What sharing an engine between handles must not cost: many handles in
// flight at once, handles stepped on different threads, one handle's cancel
// or failure touching no other, and a child of fork() leaving the parent's
// requests alone. Every handle here is async (the suite opens them so), on
// whichever engine this run picked.
#include "../support.hpp"
#include "completion_faults.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>
#endif

using namespace nbio_test;

namespace {

class Engine : public ScratchDir {
 protected:
  // Files f0, f1, ... of `len` bytes, each with its own pattern.
  std::vector<std::vector<unsigned char>> make_files(size_t count, size_t len) {
    std::vector<std::vector<unsigned char>> contents;
    for (size_t i = 0; i < count; ++i) {
      contents.push_back(pattern(len, static_cast<unsigned>(i) + 1));
      write_file(name(i), contents.back());
    }
    return contents;
  }
  std::string name(size_t i) const { return path(std::string("f").append(std::to_string(i))); }
};

// Steps every handle in turn until none is busy; false if one still is
// after a minute.
bool step_all(const std::vector<nbio_t *> &handles) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool busy = false;
    for (nbio_t *h : handles) busy |= !nbio_iterate(h);
    if (!busy) return true;
  }
  return false;
}

}  // namespace

#ifndef _WIN32
// More handles open and loading at once than half the descriptor limit: an
// engine that needed a descriptor of its own per handle would run out.
TEST_F(Engine, handles_beyond_half_the_descriptor_limit_all_load) {
  constexpr size_t count = 400;
  const auto contents = make_files(count, 40000);
  const ChildResult child = run_in_child([&] {
    // Only the soft limit: valgrind, which keeps descriptors of its own
    // above the hard one, refuses a lower hard limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 512) _exit(1);
    limit.rlim_cur = 512;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(1);
    std::vector<nbio_t *> handles;
    for (size_t i = 0; i < count; ++i) {
      nbio_t *h = nbio_open(name(i).c_str(), NBIO_MODE_READ);
      if (!h) _exit(2);
      handles.push_back(h);
    }
    for (nbio_t *h : handles) nbio_begin_read(h);
    if (!step_all(handles)) _exit(3);
    for (size_t i = 0; i < count; ++i) {
      if (nbio_get_error(handles[i]) != 0 || buffer_of(handles[i]) != contents[i]) _exit(4);
      nbio_free(handles[i]);
    }
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "exit " << child.exit_code << " (1 limit, 2 open (errno lost in the child), 3 still busy, 4 content)";
}
#endif

// Different handles stepped on different threads at the same time, each
// load and save exact; run under ThreadSanitizer too.
TEST_F(Engine, handles_on_different_threads_move_their_own_bytes) {
  constexpr size_t threads = 8;
  const auto contents = make_files(threads, 300000);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        nbio_t *r = nbio_open(name(t).c_str(), NBIO_MODE_READ);
        if (!r) {
          ++failures;
          return;
        }
        nbio_begin_read(r);
        if (iterate_to_end(r) < 1 || nbio_get_error(r) != 0 || buffer_of(r) != contents[t]) ++failures;
        nbio_free(r);
        nbio_t *w = open_with_content(name(t) + ".copy", NBIO_MODE_WRITE, contents[t]);
        if (!w) {
          ++failures;
          return;
        }
        nbio_begin_write(w);
        if (iterate_to_end(w) < 1 || nbio_get_error(w) != 0) ++failures;
        nbio_free(w);
        if (read_file(name(t) + ".copy") != contents[t]) ++failures;
      }
    });
  for (std::thread &w : workers) w.join();
  EXPECT_EQ(failures.load(), 0) << "loads or saves that went wrong across " << threads << " threads";
}

// A handle may move to another thread between calls.
TEST_F(Engine, a_handle_stepped_from_thread_to_thread_finishes_exact) {
  const auto contents = make_files(1, 500000);
  nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) std::thread([&] { done = nbio_iterate(h); }).join();
  ASSERT_TRUE(done) << "still busy";
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), contents[0]);
  nbio_free(h);
}

// Cancelling one handle mid-load touches only its own requests: the others,
// started before and after it, finish exact.
TEST_F(Engine, cancel_of_one_handle_leaves_the_others_exact) {
  const auto contents = make_files(3, 2000000);
  std::vector<nbio_t *> handles;
  for (size_t i = 0; i < 3; ++i) {
    handles.push_back(nbio_open(name(i).c_str(), NBIO_MODE_READ));
    ASSERT_NE(handles.back(), nullptr) << name(i) << ": " << open_error();
    nbio_begin_read(handles.back());
  }
  nbio_iterate(handles[0]);
  nbio_iterate(handles[1]);
  nbio_cancel(handles[1]);
  const std::vector<nbio_t *> others{handles[0], handles[2]};
  ASSERT_TRUE(step_all(others));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(nbio_get_error(handles[i]), 0) << name(i);
    EXPECT_EQ(buffer_of(handles[i]), contents[i]) << name(i);
  }
  EXPECT_NE(nbio_get_ptr(handles[1], nullptr), nullptr) << "the cancelled handle is idle";
  for (nbio_t *h : handles) nbio_free(h);
}

// A device error on one handle's request fails that handle alone.
TEST_F(Engine, failure_of_one_handle_fails_no_other) {
  const auto contents = make_files(3, 200000);
  std::vector<nbio_t *> handles;
  for (size_t i = 0; i < 3; ++i) {
    handles.push_back(nbio_open(name(i).c_str(), NBIO_MODE_READ));
    ASSERT_NE(handles.back(), nullptr) << name(i) << ": " << open_error();
  }
  {
    // The first handle begun gets the fault on its third request; the
    // others begin after it has submitted all it will.
    std::atomic<nbio_t *> failing{handles[1]};
    const CompletionFaults faults([&](unsigned request, int res, void *, size_t) {
      return failing.load() && request == 3 ? -EIO : res;
    });
    nbio_begin_read(handles[1]);
    ASSERT_EQ(iterate_to_end(handles[1]) > 0, true) << "still busy";
    failing = nullptr;
    nbio_begin_read(handles[0]);
    nbio_begin_read(handles[2]);
    const std::vector<nbio_t *> others{handles[0], handles[2]};
    ASSERT_TRUE(step_all(others));
  }
  EXPECT_EQ(nbio_get_error(handles[1]), EIO) << errno_name(nbio_get_error(handles[1]));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(nbio_get_error(handles[i]), 0) << name(i) << ": " << errno_name(nbio_get_error(handles[i]));
    EXPECT_EQ(buffer_of(handles[i]), contents[i]) << name(i);
  }
  for (nbio_t *h : handles) nbio_free(h);
}

// A caller with nothing else to do waits between its calls instead of
// spinning: each wait returns once a request has been answered, so the load
// takes about one call per request, and a wait with nothing in flight
// returns at once.
TEST_F(Engine, wait_returns_once_a_request_is_answered) {
  constexpr size_t pieces = 40;
  const auto contents = make_files(1, pieces * 16384);
  nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  const auto idle_start = std::chrono::steady_clock::now();
  nbio_wait(h, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - idle_start, std::chrono::seconds(2)) << "a fresh handle waited";
  nbio_begin_read(h);
  size_t calls = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!nbio_iterate(h) && std::chrono::steady_clock::now() < deadline) {
    nbio_wait(h, 60000);
    ++calls;
  }
  EXPECT_LE(calls, pieces + 2) << "calls for " << pieces << " requests";
  EXPECT_EQ(nbio_get_error(h), 0) << errno_name(nbio_get_error(h));
  EXPECT_EQ(buffer_of(h), contents[0]);
  const auto done_start = std::chrono::steady_clock::now();
  nbio_wait(h, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - done_start, std::chrono::seconds(2)) << "an idle handle waited";
  nbio_free(h);
}

#ifndef _WIN32
// A child of fork() stepping its copy of a busy handle neither reaps nor
// waits for the parent's requests: it loads the file again on its own, and
// the parent's load still finishes exact.
TEST_F(Engine, forked_child_leaves_the_parents_requests_alone) {
  const auto contents = make_files(1, 3000000);
  nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  nbio_iterate(h);
  const ChildResult child = run_in_child([&] {
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != contents[0]) _exit(1);
    nbio_free(h);
    // The child's own async handles get engines of their own.
    nbio_t *again = nbio_open(name(0).c_str(), NBIO_MODE_READ);
    if (!again) _exit(2);
    nbio_begin_read(again);
    if (iterate_to_end(again) < 1 || buffer_of(again) != contents[0]) _exit(3);
    nbio_free(again);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "exit " << child.exit_code << " (1 inherited load, 2 open, 3 own load)";
  ASSERT_GT(iterate_to_end(h), 0) << "still busy";
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), contents[0]);
  nbio_free(h);
}
#endif

namespace {

class ExitedThreads : public Engine, public ::testing::WithParamInterface<size_t> {};

}  // namespace

// Every call of the load runs on a thread of its own that exits before the
// next: requests those threads handed out still complete, short reads that
// wait for the device among them.
TEST_P(ExitedThreads, load_whose_calls_ran_on_threads_that_exited_is_exact) {
  const auto contents = make_files(1, GetParam());
  for (int round = 0; round < 5; ++round) {
    drop_cached(name(0));
    nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    bool done = false;
    int calls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::thread([&] { done = nbio_iterate(h); }).join();
      ++calls;
    }
    ASSERT_TRUE(done) << "round " << round << ": still busy after " << calls << " calls";
    EXPECT_EQ(nbio_get_error(h), 0) << "round " << round << " after " << calls << " calls: "
                                    << errno_name(nbio_get_error(h)) << ", progress " << nbio_get_progress(h);
    EXPECT_EQ(buffer_of(h), contents[0]) << "round " << round;
    nbio_free(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ExitedThreads, ::testing::Values(4096, 65536, 3000000),
                         [](const ::testing::TestParamInfo<size_t> &info) { return "len_" + std::to_string(info.param); });

namespace {

class WarmAfterCold : public Engine, public ::testing::WithParamInterface<size_t> {};

}  // namespace

// Once a load has met the device, the engine asks the page cache before it
// tries a read in the call: a warm file must still be read whole in its
// first call, at every length a page boundary can cut, and the next cold
// one still exact.
TEST_P(WarmAfterCold, warm_file_after_a_cold_one_is_read_in_its_first_call) {
  SKIP_ON_WINDOWS("read of cached bytes in the caller's call: every read goes to a worker");
  const auto cold = pattern(65536, 9);
  const auto warm = pattern(GetParam(), 10);
  write_file(path("cold"), cold);
  write_file(path("warm"), warm);
  ASSERT_EQ(read_file(path("warm")), warm);
  for (int round = 0; round < 2; ++round) {
    drop_cached(path("cold"));
    nbio_t *c = nbio_open(path("cold").c_str(), NBIO_MODE_READ);
    ASSERT_NE(c, nullptr) << open_error();
    nbio_begin_read(c);
    ASSERT_GE(iterate_to_end(c), 1) << "round " << round << ": the cold load is still busy";
    EXPECT_EQ(nbio_get_error(c), 0) << "round " << round << ": " << errno_name(nbio_get_error(c));
    EXPECT_EQ(buffer_of(c), cold) << "round " << round << ": the cold file";
    nbio_free(c);

    nbio_t *w = nbio_open(path("warm").c_str(), NBIO_MODE_READ);
    ASSERT_NE(w, nullptr) << open_error();
    nbio_begin_read(w);
    EXPECT_TRUE(nbio_iterate(w)) << "round " << round << ": the warm file went to the engine, progress "
                                 << nbio_get_progress(w);
    ASSERT_GE(iterate_to_end(w), 0);
    EXPECT_EQ(buffer_of(w), warm) << "round " << round << ": the warm file";
    nbio_free(w);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WarmAfterCold, ::testing::Values(1, 4095, 4096, 4097, 65536),
                         [](const ::testing::TestParamInfo<size_t> &info) { return "len_" + std::to_string(info.param); });

// A step on the workers gives way to an engine whose lock is held long:
// what it would hand out waits for the next step, and so do its answers.
// With two steps in three finding the lock busy, loads and saves end exact,
// and a cancel at any early step takes back what a step left unsent.
TEST_F(Engine, steps_that_find_the_engine_busy_leave_their_work_to_the_next) {
  unsigned asked = 0;
  StepLockBusy busy([&] { return ++asked % 3 != 0; });
  const auto contents = make_files(2, 3 << 20);
  nbio_t *load = nbio_open(name(0).c_str(), NBIO_MODE_READ);
  ASSERT_NE(load, nullptr) << open_error();
  nbio_begin_read(load);
  ASSERT_GT(iterate_to_end(load), 0) << "the load never ended";
  EXPECT_EQ(nbio_get_error(load), 0) << errno_name(nbio_get_error(load));
  EXPECT_EQ(buffer_of(load), contents[0]);
  nbio_free(load);
  nbio_t *save = open_with_content(path("saved"), NBIO_MODE_WRITE, contents[1]);
  ASSERT_NE(save, nullptr) << open_error();
  nbio_begin_write(save);
  ASSERT_GT(iterate_to_end(save), 0) << "the save never ended";
  EXPECT_EQ(nbio_get_error(save), 0) << errno_name(nbio_get_error(save));
  nbio_free(save);
  EXPECT_EQ(read_file(path("saved")), contents[1]);
  for (int steps = 1; steps <= 6; ++steps) {
    nbio_t *h = nbio_open(name(1).c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << steps << " steps: " << open_error();
    nbio_begin_read(h);
    for (int step = 0; step < steps; ++step) nbio_iterate(h);
    nbio_cancel(h);
    EXPECT_EQ(nbio_get_error(h), 0) << "cancelled after " << steps << " steps: " << errno_name(nbio_get_error(h));
    nbio_begin_read(h);
    ASSERT_GT(iterate_to_end(h), 0) << "the load after a cancel at step " << steps << " never ended";
    EXPECT_EQ(buffer_of(h), contents[1]) << "the load after a cancel at step " << steps;
    nbio_free(h);
  }
}

// A worker that runs out of work polls for a moment before it sleeps, and a
// single job handed out while one polls wakes no one. Jobs handed out one
// at a time, at every moment of that poll (the gap before each sweeps it),
// must each still be run: one left queued with every worker asleep would
// leave its open unanswered.
TEST_F(Engine, single_jobs_handed_out_as_a_worker_stops_polling_are_all_run) {
  const auto content = pattern(100, 5);
  write_file(name(0), content);
  for (int i = 0; i < 5000; ++i) {
    const auto gap = std::chrono::nanoseconds(20000 + (i * 37) % 30000);
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
    nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ | NBIO_DEFER_OPEN);
    ASSERT_NE(h, nullptr) << "open " << i << ": " << open_error();
    nbio_begin_read(h);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (!(done = nbio_iterate(h)) && std::chrono::steady_clock::now() < deadline) nbio_wait(h, 100);
    ASSERT_TRUE(done) << "open " << i << " (after a gap of " << gap.count() << " ns) unanswered after 10 s";
    ASSERT_EQ(nbio_get_error(h), 0) << "open " << i << ": " << errno_name(nbio_get_error(h));
    nbio_free(h);
  }
}

// errno belongs to the caller: a load whose calls all succeed leaves it as
// it found it, cached-read attempts the system refused included.
TEST_F(Engine, successful_calls_leave_errno_alone) {
  const auto contents = make_files(1, 200000);
  drop_cached(name(0));
  nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  int calls = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    errno = 0;
    done = nbio_iterate(h);
    ++calls;
    ASSERT_EQ(errno, 0) << "call " << calls << " left " << errno_name(errno);
  }
  ASSERT_TRUE(done) << "still busy";
  EXPECT_EQ(buffer_of(h), contents[0]);
  nbio_free(h);
}

#ifndef _WIN32
// The engine runs nothing on the caller's thread: a loop that blocks in its
// own epoll_wait between calls never sees it fail with EINTR, though no
// signal is sent.
TEST_F(Engine, load_interrupts_none_of_the_callers_own_waits) {
  const auto contents = make_files(1, 8 << 20);
  for (bool cold : {false, true}) {
    if (cold) drop_cached(name(0));
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(poller, 0) << errno_name(errno);
    nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    int interrupted = 0, waits = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!nbio_iterate(h) && std::chrono::steady_clock::now() < deadline) {
      epoll_event event;
      ++waits;
      if (epoll_wait(poller, &event, 1, 1) < 0 && errno == EINTR) ++interrupted;
    }
    close(poller);
    EXPECT_EQ(interrupted, 0) << (cold ? "cold" : "cached") << " file: " << interrupted << " of " << waits
                              << " waits failed with EINTR";
    EXPECT_EQ(buffer_of(h), contents[0]);
    nbio_free(h);
  }
}

// The engine's threads start at the first step of a process's first
// transfer, and nothing waits for them to run: a fork() at once after that
// step still leaves the child an engine that works, and the parent's load
// ends exact.
TEST_F(Engine, fork_while_the_engines_threads_start_leaves_both_sides_working) {
  const auto contents = make_files(1, 1 << 20);
  for (int round = 0; round < 10; ++round) {
    // A child of this process starts with no engine threads of its own.
    const ChildResult child = run_in_child([&] {
      alarm(30);
      nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
      if (!h) _exit(1);
      nbio_begin_read(h);
      nbio_iterate(h);
      const ChildResult grandchild = run_in_child([&] {
        alarm(30);
        nbio_t *again = nbio_open(name(0).c_str(), NBIO_MODE_READ);
        if (!again) _exit(1);
        nbio_begin_read(again);
        if (iterate_to_end(again) < 1 || buffer_of(again) != contents[0]) _exit(2);
        nbio_free(again);
      });
      if (!grandchild.exited || grandchild.exit_code != 0) _exit(10 + grandchild.exit_code);
      if (iterate_to_end(h) < 1 || buffer_of(h) != contents[0]) _exit(3);
      nbio_free(h);
    });
    ASSERT_TRUE(child.exited && child.exit_code == 0)
        << "round " << round << ": exit " << child.exit_code << ", signal " << child.signal
        << " (1 open, 3 the load begun before the fork; the grandchild's: 11 open, 12 load, 9 killed,"
           " by the watchdog if it hung)";
  }
}

#ifdef __linux__
// The ring's thread starts away from the core of the thread that starts it
// (a caller polling there would hold it off for a time slice), then takes
// back every core the process may use: no thread of the engine stays
// confined, which on two cores would leave the engine one.
TEST_F(Engine, threads_of_the_engine_may_run_on_every_core_the_process_may) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0) << errno_name(errno);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one core: every thread starts on it";
  const auto contents = make_files(4, 3 << 20);
  std::vector<nbio_t *> loads;
  for (size_t i = 0; i < contents.size(); ++i) {
    nbio_t *h = nbio_open(name(i).c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << name(i) << ": " << open_error();
    nbio_begin_read(h);
    loads.push_back(h);
  }
  for (size_t i = 0; i < loads.size(); ++i) {
    ASSERT_GT(iterate_to_end(loads[i]), 0) << name(i) << ": still busy";
    EXPECT_EQ(buffer_of(loads[i]), contents[i]) << name(i);
    nbio_free(loads[i]);
  }
  std::string confined;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    confined.clear();
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      cpu_set_t its;
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      if (sched_getaffinity(tid, sizeof its, &its) == 0 && !CPU_EQUAL(&its, &mine))
        confined += " " + std::to_string(tid) + " (" + std::to_string(CPU_COUNT(&its)) + " cores)";
    }
    if (confined.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(confined.empty()) << "threads on fewer than the process's " << CPU_COUNT(&mine)
                                << " cores after 10 s:" << confined;
}
#endif

// Profilers and emulators run interval timers without SA_RESTART. A
// process's first load, begun under a 50 us timer, still progresses while
// the timer runs: the engine's threads block every signal.
TEST_F(Engine, first_load_of_a_process_progresses_under_a_storm_of_timer_signals) {
  const auto contents = make_files(1, 16 << 20);
  const ChildResult child = run_in_child([&] {
    struct sigaction on_timer {};
    on_timer.sa_handler = [](int) {};
    sigemptyset(&on_timer.sa_mask);
    if (sigaction(SIGALRM, &on_timer, nullptr) != 0) _exit(1);
    const itimerval storm{{0, 50}, {0, 50}};
    if (setitimer(ITIMER_REAL, &storm, nullptr) != 0) _exit(1);
    nbio_t *h = nbio_open(name(0).c_str(), NBIO_MODE_READ);
    if (!h) _exit(2);
    nbio_begin_read(h);
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) done = nbio_iterate(h);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (!done) _exit(3);
    if (nbio_get_error(h) != 0 || buffer_of(h) != contents[0]) _exit(4);
    nbio_free(h);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "exit " << child.exit_code << ", signal " << child.signal
      << " (1 timer, 2 open, 3 no end in 20 s while the timer ran, 4 error or bytes)";
}
#endif
