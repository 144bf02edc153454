// Another process changes the file while the handle holds it open: each read
// reports what it really found, and a new read sees the file as it is now.
#include "support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

using namespace nbio_test;

class ExternalChange : public ScratchDir {
 protected:
  // Reads the whole buffer from a fresh mode-0 handle, one step at a time,
  // calling `between` after the first step.
  template <typename Between>
  nbio_t *read_with_change(size_t len, Between between) {
    write_file(path("f"), pattern(len));
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
    if (!h) return nullptr;
    nbio_begin_read(h);
    EXPECT_FALSE(nbio_iterate(h));
    between();
    return h;
  }
};

// A buffered stream answers a rewind that lands inside its read-ahead from
// memory: with glibc's buffer a small file rewritten in place between two
// reads came back with the old bytes. The streams are unbuffered for that
// and for speed; this keeps them honest.
TEST_F(ExternalChange, a_new_read_sees_a_small_file_rewritten_in_place_since_the_last_one) {
  for (size_t len : {1u, 10u, 4096u, 65537u}) {
    write_file(path("f"), pattern(len, 1));
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
    nbio_begin_read(h);
    iterate_to_end(h);
    ASSERT_EQ(buffer_of(h), pattern(len, 1));
    write_file(path("f"), pattern(len, 2));
    nbio_begin_read(h);
    iterate_to_end(h);
    EXPECT_EQ(nbio_get_error(h), 0);
    EXPECT_EQ(buffer_of(h), pattern(len, 2)) << len << " bytes";
    nbio_free(h);
  }
}

TEST_F(ExternalChange, file_grown_mid_read_gives_the_length_measured_at_open_without_error) {
  nbio_t *h = read_with_change(200000, [&] {
    FILE *f = std::fopen(path("f").c_str(), "ab");
    std::fputs("tail", f);
    std::fclose(f);
  });
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_TRUE(calls_are(iterate_to_end(h), 3));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), pattern(200000));
  nbio_free(h);
}

TEST_F(ExternalChange, file_truncated_mid_read_ends_with_eio_at_the_step_that_hits_the_end) {
  SKIP_ON_ASYNC_RUN();
  nbio_t *h = read_with_change(300000, [&] { ASSERT_EQ(truncate(path("f").c_str(), 140000), 0); });
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_FALSE(nbio_iterate(h));  // 65536..131071 is still there
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), EIO);
  const auto got = buffer_of(h);
  ASSERT_EQ(got.size(), 300000u);
  const auto want = pattern(300000);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 140000, got.begin()));
  nbio_free(h);
}

TEST_F(ExternalChange, file_replaced_by_rename_mid_read_keeps_reading_the_file_that_was_opened) {
  std::error_code renamed;
  nbio_t *h = read_with_change(200000, [&] {
    write_file(path("new"), pattern(50, 4));
    std::filesystem::rename(fs_path(path("new")), fs_path(path("f")), renamed);
  });
  ASSERT_NE(h, nullptr) << open_error();
#ifdef _WIN32
  if (renamed == std::errc::permission_denied) {
    nbio_cancel(h);
    nbio_free(h);
    GTEST_SKIP() << "this system refuses to rename onto a file a handle holds open, though the handle shares "
                    "delete (Wine does; Windows replaces it)";
  }
#endif
  ASSERT_FALSE(renamed) << "rename onto " << path("f") << ": " << renamed.message();
  EXPECT_TRUE(calls_are(iterate_to_end(h), 3));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), pattern(200000));
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 4));
  EXPECT_EQ(buffer_of(h), pattern(200000)) << "the handle is tied to the open file, not to the name";
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), pattern(50, 4));
}
