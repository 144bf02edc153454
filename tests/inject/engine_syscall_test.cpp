// The system calls an engine makes for a write, failing or counted: a
// mode-6 save's sync, rename and directory sync, which the engine makes one
// after another in one job, and the writeback each piece of a large write
// starts.
#include "../atomic/atomic_support.hpp"
#include "failing_syscalls.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace nbio_test;
using nbio_syscall_fault::Call;

// ---------------------------------------------------------------------------
// A failure before the rename leaves the target as it was and no temporary
// file, and stops the chain there; one after it leaves the new content in
// place and is reported (EINVAL from the directory, a file system that
// cannot sync one, is not). The handle then saves again as usual.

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

// ---------------------------------------------------------------------------
// Each piece of a rewrite of 1 MiB or more starts the device writes of its
// bytes as it lands, so nbio_free's close finds none left to start (ext4
// starts them there for a file emptied first); smaller files leave it to
// the close. The writeback is advice: failing, it changes nothing.

class PieceWriteback : public ScratchDir {
 protected:
  void TearDown() override {
    nbio_syscall_fault::disarm();
    ScratchDir::TearDown();
  }
};

TEST_F(PieceWriteback, large_rewrite_starts_each_pieces_writeback_and_a_failing_one_changes_nothing) {
  const char *engine = std::getenv("NBIO_ENGINE");
  if (!engine || std::strcmp(engine, "workers") != 0)
    GTEST_SKIP() << "the ring's writebacks are its own requests, not calls of the C library";
  struct Case {
    size_t len;
    unsigned mode;
    uint64_t writebacks;
  };
  for (const Case c : {Case{65536, NBIO_MODE_WRITE, 0}, Case{size_t{3} << 20, NBIO_MODE_WRITE, 3},
                       Case{size_t{3} << 20, NBIO_MODE_WRITE_WHOLE, 3}}) {
    const std::string where = "mode " + std::to_string(c.mode) + ", " + std::to_string(c.len) + " bytes";
    const auto content = pattern(c.len, 5);
    write_file(path("f"), pattern(c.len, 6));
    nbio_t *h = open_with_content(path("f"), c.mode | NBIO_ASYNC, content);
    ASSERT_NE(h, nullptr) << where << ": " << open_error();
    nbio_syscall_fault::fail(Call::sync_file_range, 1, EIO, 1000);
    nbio_begin_write(h);
    EXPECT_GT(iterate_to_end(h), 0) << where << ": still busy";
    EXPECT_EQ(nbio_get_error(h), 0) << where << ": " << errno_name(nbio_get_error(h));
    EXPECT_EQ(nbio_syscall_fault::disarm(), c.writebacks) << where << ": writebacks started";
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content) << where;
  }
}
