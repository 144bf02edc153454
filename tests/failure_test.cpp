// Failed transfers are reported: the handle goes idle, the error is set,
// and nothing passes for a finished transfer.
#include "support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nbio_test;

// Drives transfers into real failures (a full device, a file size limit, a file cut short, a
// handle opened for the other direction) and checks the call that ends them, the error and who
// holds the buffer. `nbio_get_ptr` serves as the busy test: null while a transfer is pending,
// non-null once the handle is idle. Stepped modes go idle on the first failure, while a whole
// write stays pending and is tried again by further calls until it succeeds or is cancelled.
class DiskFull : public ::testing::TestWithParam<size_t> {};

// One short step, and a transfer of many steps: each ends at its first step.
TEST_P(DiskFull, stepped_write_ends_with_enospc_and_the_buffer_handed_out) {
  SKIP_ON_WINDOWS("/dev/full");
  nbio_t *h = open_with_content("/dev/full", NBIO_MODE_WRITE, pattern(GetParam()));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 1));
  EXPECT_EQ(nbio_get_error(h), ENOSPC);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}

TEST_P(DiskFull, whole_write_stays_busy_with_enospc_until_cancelled) {
  SKIP_ON_WINDOWS("/dev/full");
  nbio_t *h = open_with_content("/dev/full", NBIO_MODE_WRITE_WHOLE, pattern(GetParam()));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  // There is no new `nbio_begin_write` between attempts: each pass retries the same pending
  // transfer and must fail afresh.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(stalls(h));
    EXPECT_EQ(nbio_get_error(h), ENOSPC);
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
  }
  // Cancelling is what ends the pending write here, so the buffer is handed out again before the
  // free.
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}

// With 65536-byte steps, 100 bytes make one short step and 1048576 make 16.
INSTANTIATE_TEST_SUITE_P(Sizes, DiskFull, ::testing::Values(100, 1048576));

class FailedTransfer : public ScratchDir {};

TEST_F(FailedTransfer, stepped_write_past_the_file_size_limit_ends_with_efbig) {
  SKIP_ON_WINDOWS("file size limit (RLIMIT_FSIZE)");
  // The limit applies to the whole process, so it is set in a child, which reports its verdict
  // through the exit code.
  const ChildResult child = run_in_child([&] {
    limit_file_size(100000);
    nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE, pattern(300000));
    nbio_begin_write(h);
    const int calls = iterate_to_end(h);
    const bool idle = nbio_get_ptr(h, nullptr) != nullptr;
    const int error = nbio_get_error(h);
    nbio_free(h);
    // Step one writes 0..65535, below the limit of 100000; step two would reach 131071 and crosses
    // it, hence two calls.
    _exit(calls_are(calls, 2) && idle && error == EFBIG ? 0 : 1);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(FailedTransfer, whole_write_retried_after_a_short_one_leaves_exactly_the_buffer) {
  SKIP_ON_WINDOWS("file size limit (RLIMIT_FSIZE)");
  const ChildResult child = run_in_child([&] {
    limit_file_size(100000);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_WHOLE);
    const auto content = pattern(300000);
    nbio_resize(h, content.size());
    std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
    nbio_begin_write(h);
    if (!stalls(h) || nbio_get_error(h) != EFBIG) _exit(1);
    // Lifting the limit without beginning again lets the pending write finish. The failed try may
    // have left part of the data in the file, so the retry must not append to it. Exit codes 1, 2
    // and 3 tell a missing stall, a failed retry and wrong content apart.
    limit_file_size(no_file_size_limit);
    if (!ends_transfer(h) || nbio_get_error(h) != 0) _exit(2);
    nbio_free(h);
    _exit(read_file(path("f")) == content ? 0 : 3);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(FailedTransfer, read_of_a_file_truncated_mid_transfer_ends_with_eio) {
  SKIP_ON_ASYNC_RUN();
  write_file(path("f"), pattern(1048576));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  EXPECT_FALSE(nbio_iterate(h));
  ASSERT_EQ(truncate(path("f").c_str(), 100000), 0);
  // The second step wants 65536..131071, but the file now ends at 100000, so it comes up short.
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), EIO);
  size_t len = 0;
  EXPECT_NE(nbio_get_ptr(h, &len), nullptr);
  // The length stays the one measured at open, although the file has shrunk.
  EXPECT_EQ(len, 1048576u);
  nbio_free(h);
}

TEST_F(FailedTransfer, whole_read_of_a_file_truncated_after_open_ends_with_eio) {
  write_file(path("f"), pattern(300000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WHOLE);
  ASSERT_EQ(truncate(path("f").c_str(), 1000), 0);
  nbio_begin_read(h);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), EIO);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}

TEST_F(FailedTransfer, read_on_a_write_only_handle_and_write_on_a_read_only_one_report_ebadf) {
  nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE, pattern(1000));
  nbio_begin_read(h);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), EBADF);
  nbio_free(h);
  h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  // Gives the write 1000 bytes to move, whatever length the file had at open.
  nbio_resize(h, 1000);
  nbio_begin_write(h);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), EBADF);
  nbio_free(h);
}

TEST_F(FailedTransfer, the_next_begin_clears_the_error) {
  write_file(path("f"), pattern(200000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  // Cut before the read starts, so the read fails whichever of its requests
  // finish first.
  ASSERT_EQ(truncate(path("f").c_str(), 70000), 0);
  nbio_begin_read(h);
  iterate_to_end(h);
  ASSERT_EQ(nbio_get_error(h), EIO) << "the read of a file cut to 70,000 bytes";
  write_file(path("f"), pattern(200000, 9));
  nbio_begin_read(h);
  // Checked before any `nbio_iterate`, so it is the begin itself that clears the error.
  EXPECT_EQ(nbio_get_error(h), 0);
  // 200000 bytes are three full steps (196608) and a last one of 3392. The new pattern differs
  // from the first, so stale bytes would show.
  EXPECT_TRUE(calls_are(iterate_to_end(h), 4));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), pattern(200000, 9));
  nbio_free(h);
}
