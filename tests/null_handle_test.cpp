// Every operation accepts a null handle and does nothing.
#include "support.hpp"

TEST(NullHandle, every_operation_does_nothing) {
  nbio_begin_read(nullptr);
  nbio_begin_write(nullptr);
  nbio_resize(nullptr, 100);
  nbio_cancel(nullptr);
  nbio_wait(nullptr, 1000000);
  nbio_free(nullptr);
  EXPECT_FALSE(nbio_iterate(nullptr));
  EXPECT_EQ(nbio_get_error(nullptr), 0);
}

TEST(NullHandle, get_ptr_returns_null_and_leaves_len_untouched) {
  // A nonzero start value makes a store through the pointer visible, even a store of 0. The last
  // call checks that both arguments may be null together.
  size_t len = 12345;
  EXPECT_EQ(nbio_get_ptr(nullptr, &len), nullptr);
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(nbio_get_ptr(nullptr, nullptr), nullptr);
}
