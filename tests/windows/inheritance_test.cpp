// A child process started while a handle is open, with handle inheritance
// on, gets none of the handle's files: once the handle is freed nobody holds
// the file, so it opens with share mode 0 and a freed mode-6 handle's
// temporary file is gone, not waiting for the child to close it.

#include "../atomic/atomic_support.hpp"
#include "../atomic/job_process.hpp"

#include <windows.h>

#include <string>
#include <vector>

using namespace nbio_test;

namespace {

// The child: says it runs through the event `args[0]`, then waits for the
// event `args[1]`.
int wait_for_go(const std::vector<std::string> &args) {
  if (args.size() != 2) return 4;
  return ready_then_wait(args[0], args[1]) ? 0 : 2;
}

const JobEntry wait_for_go_entry("wait-for-go", wait_for_go);

}  // namespace

class WindowsInheritance : public ScratchDir, public ::testing::WithParamInterface<unsigned> {};

TEST_P(WindowsInheritance, child_started_with_inheritance_holds_none_of_the_handle_s_files) {
  const unsigned mode = GetParam();
  write_file(path("f"), pattern(1000));
  nbio_t *h = nbio_open(path("f").c_str(), mode);
  ASSERT_NE(h, nullptr) << open_error();

  const Handoff handoff("inherit");
  ASSERT_TRUE(handoff.made()) << "error " << GetLastError();
  HANDLE child = start_job("wait-for-go", {handoff.ready_name(), handoff.go_name()}, true);
  ASSERT_NE(child, nullptr) << "error " << GetLastError();
  const bool started = handoff.wait_ready(child);
  nbio_free(h);

  HANDLE alone = CreateFileW(widen(path("f")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD alone_error = GetLastError();
  const auto names = entries(dir());
  handoff.go();
  const int status = wait_for_job(child);
  ASSERT_TRUE(started) << "the child did not start, exit code " << status;
  EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "someone still holds the file: error " << alone_error;
  if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
  EXPECT_EQ(names, std::vector<std::string>{"f"}) << "a temporary file outlived its handle";
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowsInheritance,
                         ::testing::Values(NBIO_MODE_READ, NBIO_MODE_WRITE, NBIO_MODE_READ_WRITE, NBIO_MODE_WRITE_ATOMIC),
                         [](const auto &info) { return "mode_" + std::to_string(info.param); });
