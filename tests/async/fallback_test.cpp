// Where the kernel refuses io_uring (here a seccomp filter, as container
// runtimes install), an async handle runs on the worker engine, and its
// calls still do not wait for the device.
#include "../support.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

using namespace nbio_test;

namespace {

// Makes io_uring_setup fail with `error` in this process from now on.
bool refuse_rings(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

class Fallback : public ScratchDir, public ::testing::WithParamInterface<int> {};

TEST_P(Fallback, refused_ring_moves_the_handle_to_the_workers) {
  const auto content = pattern(3 * 1048576 + 5, 6);
  write_file(path("f"), content);
  const ChildResult child = run_in_child([&] {
    if (!refuse_rings(GetParam())) _exit(1);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!h) _exit(2);
    if (!nbio_is_async(h)) _exit(3);
    nbio_begin_read(h);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0 || buffer_of(h) != content) _exit(4);
    nbio_free(h);
    nbio_t *w = open_with_content(path("g"), NBIO_MODE_WRITE | NBIO_ASYNC, content);
    if (!w || !nbio_is_async(w)) _exit(5);
    nbio_begin_write(w);
    if (iterate_to_end(w) < 1 || nbio_get_error(w) != 0) _exit(6);
    nbio_free(w);
    if (read_file(path("g")) != content) _exit(7);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "errno " << GetParam() << ": exit " << child.exit_code
      << " (1 filter, 2 open, 3 not async, 4 load, 5 open to write, 6 save, 7 saved bytes)";
}

INSTANTIATE_TEST_SUITE_P(Refusals, Fallback, ::testing::Values(ENOSYS, EPERM));
