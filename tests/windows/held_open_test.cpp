// A mode-6 save over a file that someone else holds open: Windows will not
// replace it, so the save ends with EBUSY, the old content whole and no
// temporary file left; once the holder lets go, the same handle saves.

#include "../atomic/atomic_support.hpp"
#include "../atomic/job_process.hpp"

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

// The other process: opens the file with share mode `argv[1]`, says so
// through the event `argv[2]` and holds it until the event `argv[3]`.
int hold_file(const std::vector<std::string> &args) {
  if (args.size() != 4) return 4;
  HANDLE held = CreateFileW(widen(args[0]).c_str(), GENERIC_READ, std::stoul(args[1]), nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const bool went = ready_then_wait(args[2], args[3]);
  CloseHandle(held);
  return went ? 0 : 2;
}

const JobEntry hold_file_entry("hold-file", hold_file);

// Whoever holds the target, until release().
class Holder {
 public:
  Holder(const std::string &file, DWORD share, bool other_process) {
    if (!other_process) {
      held_ = CreateFileW(widen(file).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
      if (held_ == INVALID_HANDLE_VALUE) why_not_ = "CreateFileW failed with error " + std::to_string(GetLastError());
      return;
    }
    process_ = start_job("hold-file", {file, std::to_string(share), handoff_.ready_name(), handoff_.go_name()});
    if (!handoff_.made() || !process_ || !handoff_.wait_ready(process_)) why_not_ = "the holding process did not start";
  }
  ~Holder() { release(); }
  const std::string &why_not() const { return why_not_; }
  // Lets go of the file; the holding process's exit code, 0 in this one.
  int release() {
    int status = 0;
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
    handoff_.go();
    if (process_) status = wait_for_job(process_);
    process_ = nullptr;
    return status;
  }

 private:
  Handoff handoff_{"held"};
  HANDLE held_ = INVALID_HANDLE_VALUE;
  HANDLE process_ = nullptr;
  std::string why_not_;
};

struct Holding {
  const char *name;
  DWORD share;
  bool other_process;
};

void PrintTo(const Holding &h, std::ostream *os) { *os << h.name; }

const Holding holdings[] = {
    {"this_process_sharing_nothing", 0, false},
    {"this_process_sharing_read_and_write", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"another_process_sharing_nothing", 0, true},
    {"another_process_sharing_read_and_write", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
};

}  // namespace

class WindowsHeldTarget : public ScratchDir, public ::testing::WithParamInterface<Holding> {};

TEST_P(WindowsHeldTarget, save_ends_with_ebusy_keeps_the_old_file_and_succeeds_once_the_holder_lets_go) {
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(100000, 2);
  write_file(path("f"), old_content);
  nbio_t *h = open_atomic_filled(path("f"), content);
  ASSERT_NE(h, nullptr) << open_error();
  Holder holder(path("f"), GetParam().share, GetParam().other_process);
  ASSERT_EQ(holder.why_not(), "");

  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size()) - 1)) << "the rename step is the one that fails";
  EXPECT_EQ(nbio_get_error(h), EBUSY);
  EXPECT_EQ(buffer_of(h), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"}) << "the failed save left its temporary file";
  EXPECT_EQ(holder.release(), 0) << "the holding process failed";
  EXPECT_EQ(read_file(path("f")), old_content);

  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size())));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Holders, WindowsHeldTarget, ::testing::ValuesIn(holdings),
                         [](const auto &info) { return std::string(info.param.name); });

// A holder that shares nothing is there before the open: the open reads
// only the target's attributes, which no share mode withholds, so the
// refusal comes at the rename all the same.
class WindowsHeldBeforeOpen : public ScratchDir {};

TEST_F(WindowsHeldBeforeOpen, save_still_ends_with_ebusy_at_the_rename) {
  write_file(path("f"), pattern(10, 1));
  Holder holder(path("f"), 0, false);
  ASSERT_EQ(holder.why_not(), "");
  nbio_t *h = open_atomic_filled(path("f"), pattern(100, 2));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(100) - 1));
  EXPECT_EQ(nbio_get_error(h), EBUSY);
  nbio_free(h);
  holder.release();
  EXPECT_EQ(read_file(path("f")), pattern(10, 1));
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}
