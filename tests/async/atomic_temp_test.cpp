// The temporary file of an async mode-6 save is made and removed on the
// engine: the caller's thread creates no file after nbio_open, a creation
// that fails ends the save at a step with its errno, and a cancel leaves no
// temporary file once the handle is freed, taken or saves again.
#include "../atomic/atomic_support.hpp"
#include "completion_faults.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace nbio_test;

namespace {

const std::vector<std::string> only_target{"f"};

#ifdef __linux__

// Makes every openat that would create a file fail with `error`: on this
// thread alone, or on every thread of the process (the workers started by
// the open included).
bool refuse_creation(int error, bool every_thread) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(__NR_openat), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, static_cast<unsigned>(O_CREAT), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const unsigned flags = every_thread ? SECCOMP_FILTER_FLAG_TSYNC : 0;
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program) == 0;
}

struct Refusal {
  const char *name;
  bool every_thread;
  int error;     // what the refused creation answers
  int reported;  // what the second save ends with
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const Refusal refusals[] = {
    {"callers_thread_alone", false, ENOTRECOVERABLE, 0},
    {"every_thread_with_eacces", true, EACCES, EACCES},
    {"every_thread_with_enospc", true, ENOSPC, ENOSPC},
};

#endif

}  // namespace

class AsyncTempFile : public ScratchDir {
 protected:
  const std::vector<unsigned char> old_ = pattern(5000, 1);
  const std::vector<unsigned char> first_ = pattern(300000, 2);
  // 256 pieces of the test build: more than one call hands out, so a cancel
  // can come while the data move.
  const std::vector<unsigned char> second_ = pattern(4 << 20, 3);

  // A handle that has saved `first_` over "f", its buffer then `second_`.
  nbio_t *saved_once() {
    write_file(path("f"), old_);
    nbio_t *h = open_atomic_filled(path("f"), first_);
    if (!h) return nullptr;
    nbio_begin_write(h);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0) {
      nbio_free(h);
      return nullptr;
    }
    nbio_resize(h, second_.size());
    std::memcpy(nbio_get_ptr(h, nullptr), second_.data(), second_.size());
    return h;
  }
};

#ifdef __linux__

class TempCreationRefused : public AsyncTempFile, public ::testing::WithParamInterface<Refusal> {};

// The filter comes after the open, which makes the first temporary file on
// the caller and starts the workers: only the second save's creation meets
// it, and only where it runs on a refusing thread.
TEST_P(TempCreationRefused, second_save_creates_its_file_on_the_engine) {
  const Refusal r = GetParam();
  constexpr int no_filter = 3;
  const ChildResult child = run_in_child([&] {
    nbio_t *h = saved_once();
    if (!h) _exit(1);
    if (!nbio_is_async(h)) _exit(2);
    if (!refuse_creation(r.error, r.every_thread)) _exit(no_filter);
    nbio_begin_write(h);
    if (nbio_get_error(h) != 0 || nbio_get_ptr(h, nullptr) != nullptr) _exit(4);
    if (iterate_to_end(h) < 1) _exit(5);
    if (nbio_get_error(h) != r.reported) _exit(6);
    if (entries(dir()) != only_target) _exit(7);
    if (read_file(path("f")) != (r.reported == 0 ? second_ : first_)) _exit(8);
    nbio_free(h);
    if (entries(dir()) != only_target) _exit(9);
    // The filter holds on this thread: the save above did not pass it by.
    errno = 0;
    if (openat(AT_FDCWD, path("probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != r.error) _exit(10);
    _exit(0);
  });
  // valgrind does not know the seccomp call.
  if (child.exited && child.exit_code == no_filter) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << r.name << ": exit " << child.exit_code
      << " (1 first save, 2 not async, 3 seccomp filter, 4 begin not busy with error 0, 5 no end,"
         " 6 wrong error, 7 temporary file left at the end, 8 target, 9 temporary file left after free,"
         " 10 filter not in force on the caller)";
}

INSTANTIATE_TEST_SUITE_P(Refusals, TempCreationRefused, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

#endif

namespace {

enum CancelPoint { FIRST_SAVE_AT_BEGIN, SECOND_SAVE_AT_BEGIN, SECOND_SAVE_MID_DATA };
enum HandleEnd { FREED, TAKEN, SAVED_AGAIN };

const char *const point_names[] = {"first_save_at_begin", "second_save_at_begin", "second_save_mid_data"};
const char *const end_names[] = {"freed", "taken", "saved_again"};

}  // namespace

class CancelledSave : public AsyncTempFile, public ::testing::WithParamInterface<std::tuple<CancelPoint, HandleEnd>> {};

TEST_P(CancelledSave, leaves_no_temporary_file_once_the_handle_ends_or_saves_again) {
  const auto [point, end] = GetParam();
  nbio_t *h;
  std::vector<unsigned char> kept;
  if (point == FIRST_SAVE_AT_BEGIN) {
    write_file(path("f"), old_);
    h = open_atomic_filled(path("f"), second_);
    kept = old_;
  } else {
    h = saved_once();
    kept = first_;
  }
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  if (point == SECOND_SAVE_MID_DATA) {
    for (int call = 0; call < 1000 && nbio_get_progress(h) == 0; ++call) {
      ASSERT_FALSE(nbio_iterate(h)) << "call " << call << ", error " << nbio_get_error(h);
      nbio_wait(h, 10);
    }
    ASSERT_GT(nbio_get_progress(h), 0u) << "no data moved in 1000 calls";
    ASSERT_LT(nbio_get_progress(h), second_.size()) << "the data were all moved before the cancel";
  }
  nbio_cancel(h);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), second_) << "idle at once after the cancel";
  EXPECT_EQ(read_file(path("f")), kept);
  switch (end) {
    case FREED:
      nbio_free(h);
      break;
    case TAKEN: {
      size_t len = 0;
      void *taken = nbio_take(h, &len);
      ASSERT_NE(taken, nullptr) << "errno " << errno;
      EXPECT_EQ(len, second_.size());
      nbio_release(taken);
      break;
    }
    case SAVED_AGAIN:
      nbio_begin_write(h);
      EXPECT_GT(iterate_to_end(h), 0);
      EXPECT_EQ(nbio_get_error(h), 0) << "the save after the cancel";
      EXPECT_EQ(entries(dir()), only_target) << "once the save after the cancel ended";
      kept = second_;
      nbio_free(h);
      break;
  }
  EXPECT_EQ(entries(dir()), only_target);
  EXPECT_EQ(read_file(path("f")), kept);
}

INSTANTIATE_TEST_SUITE_P(Points, CancelledSave,
                         ::testing::Combine(::testing::Values(FIRST_SAVE_AT_BEGIN, SECOND_SAVE_AT_BEGIN,
                                                              SECOND_SAVE_MID_DATA),
                                            ::testing::Values(FREED, TAKEN, SAVED_AGAIN)),
                         [](const auto &info) {
                           return std::string(point_names[std::get<0>(info.param)]) + "_then_" +
                                  end_names[std::get<1>(info.param)];
                         });

// A save whose data write fails removes its temporary file on the engine,
// and reports the failure once that is done. A cancel at any call of the
// save, before the failure, while the removal runs or after, leaves no
// temporary file once the handle is freed, and the target as it was.
TEST_F(AsyncTempFile, cancel_at_any_call_of_a_failed_save_leaves_no_temporary_file) {
  bool reported = false;
  for (int calls = 0; calls < 500 && !reported && !HasFailure(); ++calls) {
    nbio_t *h = saved_once();
    ASSERT_NE(h, nullptr) << open_error();
    {
      CompletionFaults faults([](unsigned request, int res, void *, size_t) { return request == 2 ? -EIO : res; });
      nbio_begin_write(h);
      for (int call = 0; call < calls && !reported; ++call) {
        reported = nbio_iterate(h);
        if (!reported) nbio_wait(h, 10);
      }
      if (!reported) nbio_cancel(h);
    }
    if (reported) {
      EXPECT_EQ(nbio_get_error(h), EIO) << "the failed save, after " << calls << " calls";
    }
    nbio_free(h);
    EXPECT_EQ(entries(dir()), only_target) << (reported ? "reported" : "cancelled") << " after " << calls << " calls";
    EXPECT_EQ(read_file(path("f")), first_) << "after " << calls << " calls";
  }
  EXPECT_TRUE(reported) << "the failed save never reported its failure";
}
