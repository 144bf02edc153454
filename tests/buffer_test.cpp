// The buffer: withheld while fresh or busy, handed out when idle; resize.
#include "support.hpp"

#include <cstring>

using namespace nbio_test;

class Buffer : public ScratchDir {};

TEST_F(Buffer, is_withheld_while_fresh_and_busy_and_handed_out_when_idle) {
  write_file(path("f"), pattern(200000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  size_t len = 0;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 200000u);
  nbio_begin_read(h);
  EXPECT_FALSE(nbio_iterate(h));
  len = 0;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 200000u);
  iterate_to_end(h);
  EXPECT_NE(nbio_get_ptr(h, &len), nullptr);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_begin_write(h);
  EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
  nbio_cancel(h);
  nbio_free(h);
}

TEST_F(Buffer, iterate_on_a_fresh_handle_moves_nothing_and_makes_it_idle) {
  write_file(path("f"), pattern(1000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  EXPECT_TRUE(nbio_iterate(h));
  nbio_free(h);
}

TEST_F(Buffer, resize_to_the_same_length_makes_the_buffer_available) {
  write_file(path("f"), pattern(1000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_resize(h, 1000);
  size_t len = 0;
  EXPECT_NE(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
}

TEST_F(Buffer, resize_grows_and_keeps_the_content) {
  const auto content = pattern(100000);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  iterate_to_end(h);
  nbio_resize(h, 5000000);
  size_t len = 0;
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, &len));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, 5000000u);
  EXPECT_EQ(std::memcmp(data, content.data(), content.size()), 0);
  data[len - 1] = 1;
  EXPECT_EQ(read_file(path("f")).size(), 100000u);  // the file waits for a write
  nbio_free(h);
}

TEST_F(Buffer, resize_of_an_empty_buffer_to_zero_keeps_it_usable) {
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_WHOLE);
  nbio_resize(h, 0);
  nbio_begin_write(h);
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_resize(h, 10);
  ASSERT_NE(nbio_get_ptr(h, nullptr), nullptr);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 10);
  nbio_begin_write(h);
  EXPECT_TRUE(nbio_iterate(h));
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), std::vector<unsigned char>(10, 'x'));
}

TEST_F(Buffer, failed_resize_keeps_buffer_and_length_and_reports_enomem) {
  const auto content = pattern(5000);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  iterate_to_end(h);
  nbio_resize(h, size_t{1} << 62);
  EXPECT_EQ(nbio_get_error(h), ENOMEM);
  EXPECT_EQ(buffer_of(h), content);
  nbio_begin_read(h);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(iterate_to_end(h), 1);
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
}

class Cancel : public ScratchDir {};

TEST_F(Cancel, mid_read_hands_out_the_partial_buffer_and_a_new_read_starts_at_byte_0) {
  const auto content = pattern(300000);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  EXPECT_FALSE(nbio_iterate(h));
  nbio_cancel(h);
  size_t len = 0;
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, &len));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, content.size());
  EXPECT_EQ(std::memcmp(data, content.data(), 65536), 0);
  std::memset(data, 0, len);
  EXPECT_TRUE(nbio_iterate(h));  // idle: nothing more is moved
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(len, 0));
  nbio_begin_read(h);
  EXPECT_EQ(iterate_to_end(h), 5);
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
}

TEST_F(Cancel, on_a_handle_that_is_not_busy_just_makes_it_idle) {
  write_file(path("f"), pattern(10));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}
