// Opening: lengths at open, truncation, missing files, unknown modes.
#include "support.hpp"

#include <cerrno>
#include <climits>

#include <unistd.h>

using namespace nbio_test;

class Open : public ScratchDir {};

TEST_F(Open, missing_file_fails_in_every_reading_mode_with_enoent) {
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    errno = 0;
    EXPECT_EQ(nbio_open(path("missing").c_str(), mode), nullptr) << "mode " << mode;
    EXPECT_EQ(errno, ENOENT) << "mode " << mode;
    EXPECT_FALSE(file_exists(path("missing")));
  }
}

TEST_F(Open, reading_modes_report_the_file_length_and_withhold_the_buffer) {
  write_file(path("f"), pattern(70000));
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    size_t len = 0;
    EXPECT_EQ(nbio_get_ptr(h, &len), nullptr) << "mode " << mode;
    EXPECT_EQ(len, 70000u);
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
  }
}

TEST_F(Open, truncating_modes_empty_the_file_at_once_and_give_length_zero) {
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE}) {
    write_file(path("f"), pattern(5000));
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error();
    EXPECT_EQ(read_file(path("f")).size(), 0u) << "mode " << mode;
    size_t len = 99;
    nbio_get_ptr(h, &len);
    EXPECT_EQ(len, 0u);
    nbio_free(h);
  }
}

TEST_F(Open, writing_mode_creates_a_missing_file) {
  nbio_t *h = nbio_open(path("new").c_str(), NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_TRUE(file_exists(path("new")));
  nbio_free(h);
}

TEST_F(Open, unknown_mode_fails_with_einval_and_touches_no_file) {
  write_file(path("f"), pattern(10));
  for (unsigned mode : {7u, 8u, 255u, UINT_MAX}) {
    errno = 0;
    EXPECT_EQ(nbio_open(path("new").c_str(), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(file_exists(path("new")));
    EXPECT_EQ(nbio_open(path("f").c_str(), mode), nullptr);
    EXPECT_EQ(read_file(path("f")), pattern(10));
  }
}

TEST_F(Open, failure_keeps_the_errno_of_the_failing_call) {
  errno = 0;
  EXPECT_EQ(nbio_open(dir().c_str(), NBIO_MODE_WRITE), nullptr);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(nbio_open(path("missing/f").c_str(), NBIO_MODE_WRITE), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenSpecial, null_filename_fails_with_einval) {
  errno = 0;
  EXPECT_EQ(nbio_open(nullptr, NBIO_MODE_READ), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(OpenSpecial, unseekable_file_fails_with_the_seek_error) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string fifo = "/proc/self/fd/" + std::to_string(fds[0]);
  errno = 0;
  EXPECT_EQ(nbio_open(fifo.c_str(), NBIO_MODE_READ), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  close(fds[0]);
  close(fds[1]);
}
