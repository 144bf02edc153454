// Where the kernel refuses io_uring (here a seccomp filter, as container
// runtimes install), at the start or part way, an async handle runs on the
// worker engine, and its calls still do not wait for the device.
#include "../support.hpp"

#include <algorithm>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

using namespace nbio_test;

namespace {

// Makes the system call `nr` fail with `error` on this thread, and the
// threads it starts, from now on; with `every_thread`, on every thread of
// the process, the engine's own among them.
bool refuse(long nr, int error, bool every_thread = false) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  const unsigned flags = every_thread ? SECCOMP_FILTER_FLAG_TSYNC : 0;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) == 0;
}

// Saves `content` to `path` through async handles in the writing modes;
// 0, or what went wrong: 5 the open, 6 the save, 7 the bytes saved.
int saves_exactly(const std::string &path, const std::vector<unsigned char> &content) {
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE, NBIO_MODE_WRITE_ATOMIC}) {
    nbio_t *w = open_with_content(path, mode | NBIO_ASYNC, content);
    if (!w || !nbio_is_async(w)) return 5;
    nbio_begin_write(w);
    if (iterate_to_end(w) < 1 || nbio_get_error(w) != 0) return 6;
    nbio_free(w);
    if (read_file(path) != content) return 7;
  }
  return 0;
}

}  // namespace

class Fallback : public ScratchDir, public ::testing::WithParamInterface<int> {};

TEST_P(Fallback, refused_ring_moves_the_handle_to_the_workers) {
  const auto content = pattern(3 * 1048576 + 5, 6);
  write_file(path("f"), content);
  const ChildResult child = run_in_child([&] {
    if (!refuse(__NR_io_uring_setup, GetParam())) _exit(1);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!h) _exit(2);
    if (!nbio_is_async(h)) _exit(3);
    nbio_begin_read(h);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(4);
    nbio_free(h);
    _exit(saves_exactly(path("g"), content));
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 filter, 2 open, 3 not async, 4 load, 5 open to write or not async, 6 save, 7 saved bytes)";
}

// Makes io_uring_setup fail with `error` for a real ring on every thread
// started from now on, while the engine's probe (no entries) still finds
// rings allowed: the ring is then refused only once its thread sets it up.
bool refuse_ring_setup(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(__NR_io_uring_setup), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The ring is set up on the engine's own thread after the first async open
// has returned: when that fails, what the first handles staged meanwhile
// moves to the workers, and later handles go there at once.
TEST_P(Fallback, ring_that_fails_to_set_up_moves_the_first_handles_to_the_workers) {
  const auto content = pattern(3 * 1048576 + 5, 8);
  write_file(path("f"), content);
  const ChildResult child = run_in_child([&] {
    if (!refuse_ring_setup(GetParam() == ENOSYS ? ENOMEM : GetParam())) _exit(1);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!h || !nbio_is_async(h)) _exit(2);
    nbio_begin_read(h);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(3);
    nbio_free(h);
    _exit(saves_exactly(path("g"), content));
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 filter, 2 open or not async, 3 load, 5 open to write or not async, 6 save, 7 saved bytes)";
}

// The opens of NBIO_DEFER_OPEN handles, staged for a ring that then fails
// to set up or asked of a ring the kernel refuses, are made on the
// workers: loads and saves end exact.
TEST_P(Fallback, deferred_opens_the_ring_cannot_make_are_made_on_the_workers) {
  const auto content = pattern(300000, 11);
  write_file(path("f"), content);
  for (const bool ring_refused_later : {false, true}) {
    const ChildResult child = run_in_child([&] {
      if (ring_refused_later) {
        nbio_t *first = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
        if (!first) _exit(1);
        nbio_begin_read(first);
        if (iterate_to_end(first) < 1 || nbio_get_error(first) != 0) _exit(2);
        nbio_free(first);
        if (!refuse(__NR_io_uring_enter, GetParam(), true)) _exit(3);
      } else if (!refuse_ring_setup(GetParam() == ENOSYS ? ENOMEM : GetParam())) {
        _exit(3);
      }
      nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC | NBIO_DEFER_OPEN);
      if (!h) _exit(4);
      nbio_begin_read(h);
      if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(5);
      nbio_free(h);
      nbio_t *w = nbio_open(path("g").c_str(), NBIO_MODE_WRITE | NBIO_ASYNC | NBIO_DEFER_OPEN);
      if (!w) _exit(6);
      nbio_resize(w, content.size());
      std::copy(content.begin(), content.end(), static_cast<unsigned char *>(nbio_get_ptr(w, nullptr)));
      nbio_begin_write(w);
      if (iterate_to_end(w) < 1 || nbio_get_error(w) != 0) _exit(7);
      nbio_free(w);
      _exit(read_file(path("g")) == content ? 0 : 8);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0)
        << "errno " << GetParam() << (ring_refused_later ? ", ring refused once up" : ", ring setup refused")
        << ": exit " << child.exit_code << ", signal " << child.signal
        << " (1 first open, 2 first load, 3 filter, 4 open, 5 load, 6 open to write, 7 save, 8 saved bytes)";
  }
}

// A filter installed once the ring exists refuses only io_uring_enter: what
// the ring has not moved goes to the workers, loads and saves alike, and a
// save's commit calls with them.
TEST_P(Fallback, refused_submission_hands_the_rest_of_the_transfer_to_the_workers) {
  const auto content = pattern(3 * 1048576 + 5, 7);
  write_file(path("f"), content);
  const ChildResult child = run_in_child([&] {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!h) _exit(1);
    nbio_begin_read(h);
    nbio_iterate(h);
    if (!refuse(__NR_io_uring_enter, GetParam())) _exit(2);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(3);
    if (!nbio_is_async(h)) _exit(4);
    nbio_free(h);
    _exit(saves_exactly(path("g"), content));
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 open, 2 filter, 3 load, 4 not async, 5 open to write or not async, 6 save, 7 saved bytes)";
}

// A filter on every thread refuses the ring's own submitting thread too:
// what the ring has not taken, a load's pieces staged beside it included,
// goes to the workers, and so do later transfers.
TEST_P(Fallback, submissions_refused_on_every_thread_move_to_the_workers) {
  const auto content = pattern(3 * 1048576 + 5, 10);
  write_file(path("f"), content);
  const ChildResult child = run_in_child([&] {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!h) _exit(1);
    nbio_begin_read(h);
    nbio_iterate(h);
    if (!refuse(__NR_io_uring_enter, GetParam(), true)) _exit(2);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(3);
    if (!nbio_is_async(h)) _exit(4);
    nbio_free(h);
    _exit(saves_exactly(path("g"), content));
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code << ", signal " << child.signal
      << " (1 open, 2 filter, 3 load, 4 not async, 5 open to write or not async, 6 save, 7 saved bytes)";
}

// A filter is per thread: the handle stepped on the refused thread moves to
// the workers, while a handle stepped on another thread at the same time
// stays on the process's ring, and the ring serves that thread's later
// handles too.
TEST_P(Fallback, refusal_on_one_thread_leaves_the_other_threads_on_the_ring) {
  const auto first = pattern(3 * 1048576 + 5, 8);
  const auto second = pattern(3 * 1048576 + 7, 9);
  write_file(path("a"), first);
  write_file(path("b"), second);
  const ChildResult child = run_in_child([&] {
    nbio_t *a = nbio_open(path("a").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    nbio_t *b = nbio_open(path("b").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!a || !b) _exit(1);
    nbio_begin_read(a);
    nbio_begin_read(b);
    nbio_iterate(a);
    nbio_iterate(b);
    int refused_side = 0;
    std::thread refused([&] {
      if (!refuse(__NR_io_uring_enter, GetParam())) refused_side = 2;
      else if (iterate_to_end(a) < 1 || nbio_get_error(a) != 0 || buffer_of(a) != first) refused_side = 3;
    });
    const bool other_side = iterate_to_end(b) >= 1 && nbio_get_error(b) == 0 && buffer_of(b) == second;
    refused.join();
    if (refused_side != 0) _exit(refused_side);
    if (!other_side) _exit(4);
    nbio_free(a);
    nbio_free(b);
    nbio_t *c = nbio_open(path("b").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!c || !nbio_is_async(c)) _exit(5);
    nbio_begin_read(c);
    if (iterate_to_end(c) < 1 || nbio_get_error(c) != 0 || buffer_of(c) != second) _exit(6);
    nbio_free(c);
    _exit(0);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 open, 2 filter, 3 load on the refused thread, 4 load beside it, 5 later open, 6 later load)";
}

// Kernels before 6.5 have no cachestat(2), and some sandboxes refuse it:
// the engine then tries each read in the call as it did before asking,
// and loads stay exact with warm files still read in their first call.
TEST_P(Fallback, refused_cache_check_leaves_cold_and_warm_loads_exact) {
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr long cachestat_call = 451;
#else
  GTEST_SKIP() << "the test knows cachestat's number only on x86-64 and AArch64";
  constexpr long cachestat_call = -1;
#endif
  const auto cold = pattern(65536, 11);
  const auto warm = pattern(4096, 12);
  write_file(path("cold"), cold);
  write_file(path("warm"), warm);
  const ChildResult child = run_in_child([&] {
    if (!refuse(cachestat_call, GetParam(), true)) _exit(1);
    for (int round = 0; round < 2; ++round) {
      drop_cached(path("cold"));
      nbio_t *c = nbio_open(path("cold").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
      if (!c) _exit(2);
      nbio_begin_read(c);
      if (iterate_to_end(c) < 1 || nbio_get_error(c) != 0 || buffer_of(c) != cold) _exit(3);
      nbio_free(c);
      nbio_t *w = nbio_open(path("warm").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
      if (!w) _exit(2);
      nbio_begin_read(w);
      if (!nbio_iterate(w)) _exit(4);
      if (nbio_get_error(w) != 0 || buffer_of(w) != warm) _exit(5);
      nbio_free(w);
    }
    _exit(0);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 filter, 2 open, 3 cold load, 4 warm file not read in its first call, 5 warm load)";
}

INSTANTIATE_TEST_SUITE_P(Refusals, Fallback, ::testing::Values(ENOSYS, EPERM));
