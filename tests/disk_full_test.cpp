// A disk that fills up part-way through a write: a small tmpfs mounted for
// the test (as root; the /dev/full cases in failure_test.cpp run everywhere).
#include "private_mount.hpp"
#include "support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace nbio_test;

namespace {

// With the ballast in place 256 - 128 = 128 KiB are free, too little for a 200 KiB write; without
// it the whole 256 KiB are enough. Changing one size means checking both sums and the step counts
// below.
constexpr size_t disk_size = 256 * 1024;
constexpr size_t ballast_size = 128 * 1024;
constexpr size_t write_size = 200 * 1024;

}  // namespace

// The disk holds a ballast file, so a 200 KiB write fits only once the
// ballast is removed.
class SmallDisk : public ScratchDir {
 protected:
  // A skip or failed assertion returns from here at once. mounted_ is set only after the mount
  // succeeded, so TearDown never unmounts something that was not mounted.
  void SetUp() override {
    ScratchDir::SetUp();
    mnt_ = path("mnt");
    ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
    const std::string why = mount_small_tmpfs(mnt_, disk_size);
    if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs (" << why << ")";
    mounted_ = true;
    write_file(ballast(), pattern(ballast_size, 9));
  }
  // The mount lies inside the scratch directory and must go first: a directory that is still a
  // mount point cannot be removed.
  void TearDown() override {
    if (mounted_) unmount(mnt_);
    ScratchDir::TearDown();
  }
  std::string file() const { return mnt_ + "/f"; }
  std::string ballast() const { return mnt_ + "/ballast"; }

  nbio_t *open_filled(unsigned mode, const std::vector<unsigned char> &content) {
    return open_with_content(file(), mode, content);
  }

  std::string mnt_;

 private:
  bool mounted_ = false;
};

TEST_F(SmallDisk, stepped_write_ends_with_enospc_at_the_step_that_fills_the_disk) {
  // The exact step counts below depend on how many bytes a step moves.
  SKIP_ON_ASYNC_RUN();
  const auto content = pattern(write_size);
  nbio_t *h = open_filled(NBIO_MODE_WRITE, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  // 128 KiB are free: two steps fit, the third does not.
  EXPECT_FALSE(nbio_iterate(h));
  EXPECT_FALSE(nbio_iterate(h));
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), ENOSPC);
  // A failed write keeps the buffer intact and gives it back, which is what makes the retry below
  // possible.
  EXPECT_EQ(buffer_of(h), content);
  const auto stored = read_file(file());
  EXPECT_LT(stored.size(), content.size());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), content.begin())) << "what did reach the disk is in place";

  ASSERT_EQ(unlink(ballast().c_str()), 0);
  nbio_begin_write(h);
  // Beginning a new transfer clears the error of the last one.
  EXPECT_EQ(nbio_get_error(h), 0);
  // 200 KiB = 3 * 64 KiB + 8 KiB, so the retry starts from the first byte and takes four calls.
  EXPECT_TRUE(calls_are(iterate_to_end(h), 4));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(read_file(file()), content);
}

TEST_F(SmallDisk, whole_write_stays_busy_with_enospc_and_finishes_once_space_is_freed) {
  const auto content = pattern(write_size, 1);
  nbio_t *h = open_filled(NBIO_MODE_WRITE_WHOLE, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  // Repeated to show that the stall lasts: each attempt leaves the handle busy, with the error set
  // and the buffer withheld.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(stalls(h));
    EXPECT_EQ(nbio_get_error(h), ENOSPC);
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
  }
  ASSERT_EQ(unlink(ballast().c_str()), 0);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
  EXPECT_EQ(read_file(file()), content);
}

TEST_F(SmallDisk, whole_write_given_up_with_cancel_frees_cleanly) {
  nbio_t *h = open_filled(NBIO_MODE_WRITE_WHOLE, pattern(write_size, 2));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(stalls(h));
  // The C interface aborts when a busy handle is freed, so the stalled write is cancelled first.
  // Cancelling keeps the error and gives the buffer back.
  nbio_cancel(h);
  EXPECT_EQ(nbio_get_error(h), ENOSPC);
  EXPECT_EQ(buffer_of(h), pattern(write_size, 2));
  nbio_free(h);
}

TEST_F(SmallDisk, atomic_save_that_fills_the_disk_fails_and_leaves_the_target_as_it_was) {
  const auto before = pattern(1000, 3);
  write_file(file(), before);
  const auto content = pattern(write_size, 4);
  nbio_t *h = open_filled(NBIO_MODE_WRITE_ATOMIC, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), ENOSPC);
  EXPECT_EQ(buffer_of(h), content);
  EXPECT_EQ(read_file(file()), before);
  // The two names are the target and the ballast.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mnt_), {}), 2) << "the temporary file is gone";

  // The retry needs room for the old 1000 bytes and the new 200 KiB together, since the target is
  // replaced only at the end; both fit in 256 KiB.
  ASSERT_EQ(unlink(ballast().c_str()), 0);
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(read_file(file()), content);
}
