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
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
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
  std::string name(size_t i) const { return path("f" + std::to_string(i)); }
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
