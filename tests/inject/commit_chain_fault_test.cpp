// An async mode-6 save whose sync, rename or directory sync fails on the
// engine, which makes the three one after another in one job: a failure
// before the rename leaves the target as it was and no temporary file, and
// stops the chain there; one after it leaves the new content in place and
// is reported (EINVAL from the directory, a file system that cannot sync
// one, is not). The handle then saves again as usual.
#include "../atomic/atomic_support.hpp"
#include "failing_syscalls.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nbio_test;
using nbio_syscall_fault::Call;

namespace {

struct ChainFault {
  const char *name;
  Call call;
  uint64_t nth;
  int error;
  bool new_target;  // no target before the save: the sync is fdatasync
  int reported;
  bool renamed;  // the target holds the new content afterwards
};

void PrintTo(const ChainFault &f, std::ostream *os) { *os << f.name; }

// A replacement is given the target's permissions and synced with fsync,
// which also syncs the directory (the second fsync); a new file is synced
// with fdatasync.
const ChainFault chain_faults[] = {
    {"sync_of_a_replacement_with_eio", Call::fsync, 1, EIO, false, EIO, false},
    {"sync_of_a_new_file_with_enospc", Call::fdatasync, 1, ENOSPC, true, ENOSPC, false},
    {"rename_with_edquot", Call::renameat, 1, EDQUOT, false, EDQUOT, false},
    {"directory_sync_with_eio", Call::fsync, 2, EIO, false, EIO, true},
    {"directory_sync_with_einval", Call::fsync, 2, EINVAL, false, 0, true},
};

}  // namespace

class ChainFails : public ScratchDir, public ::testing::WithParamInterface<ChainFault> {
 protected:
  void TearDown() override {
    nbio_syscall_fault::disarm();
    ScratchDir::TearDown();
  }
  std::string target() const { return path("target"); }
  const std::vector<unsigned char> old_ = pattern(1000, 1);
  const std::vector<unsigned char> new_ = pattern(300000, 2);
};

TEST_P(ChainFails, stops_where_the_call_fails_and_leaves_what_that_step_promises) {
  const ChainFault &c = GetParam();
  if (!c.new_target) write_file(target(), old_);
  nbio_t *h = nbio_open(target().c_str(), NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, new_.size());
  std::memcpy(nbio_get_ptr(h, nullptr), new_.data(), new_.size());
  nbio_syscall_fault::fail(c.call, c.nth, c.error);
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0) << "still busy";
  EXPECT_EQ(nbio_get_error(h), c.reported) << errno_name(nbio_get_error(h));
  const uint64_t struck = nbio_syscall_fault::disarm();
  EXPECT_EQ(struck, 1u) << "the armed call was not made once";
  EXPECT_EQ(buffer_of(h), new_) << "the buffer is handed back intact";
  if (c.renamed) EXPECT_EQ(read_file(target()), new_);
  else if (c.new_target) EXPECT_FALSE(file_exists(target())) << "a failed save created the target";
  else EXPECT_EQ(read_file(target()), old_) << "a failed save changed the target";
  const std::vector<std::string> left = c.new_target && !c.renamed ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"target"};
  EXPECT_EQ(entries(dir()), left) << "a temporary file was left";

  const auto next = pattern(new_.size(), 9);
  std::memcpy(nbio_get_ptr(h, nullptr), next.data(), next.size());
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0) << "the next save is still busy";
  EXPECT_EQ(nbio_get_error(h), 0) << "the next save: " << errno_name(nbio_get_error(h));
  nbio_free(h);
  EXPECT_EQ(read_file(target()), next);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"target"});
}

INSTANTIATE_TEST_SUITE_P(Calls, ChainFails, ::testing::ValuesIn(chain_faults),
                         [](const auto &info) { return std::string(info.param.name); });
