// The buffer: withheld while fresh or busy, handed out when idle; resize.
#include "support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace nbio_test;

// Drives nbio handles on scratch files through open, transfer, resize, cancel and free, and
// compares buffer and file with bytes worked out beforehand. A handle moves from fresh to idle by
// a finished transfer, a cancel, a resize or an iterate with nothing to do, and goes busy again at
// nbio_begin_read or nbio_begin_write. The tests step through those changes and look at
// nbio_get_ptr after them. Where a test writes the buffer back, it reads the file only after
// nbio_free. The ZeroedBuffer tests first fill the heap with a marker, so that zeros found later
// were put there by the library.
class Buffer : public ScratchDir {};

TEST_F(Buffer, is_withheld_while_fresh_and_busy_and_handed_out_when_idle) {
  write_file(path("f"), pattern(200000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  size_t len = 0;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 200000u);
  nbio_begin_read(h);
  EXPECT_FALSE(nbio_iterate(h));
  // Reset, so the next check proves that the length is reported again even though the pointer is
  // withheld.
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

// A true result means no transfer is left to step, which holds both for the fresh handle and for
// the idle one it becomes.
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
  // Touches the last byte of the grown buffer, to show that the whole new length is writable.
  data[len - 1] = 1;
  EXPECT_EQ(read_file(path("f")).size(), 100000u);  // the file waits for a write
  nbio_free(h);
}

// The zero-length write must still end like any other transfer, and the later growth to 10 bytes
// must start from that empty buffer.
TEST_F(Buffer, resize_of_an_empty_buffer_to_zero_keeps_it_usable) {
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_WHOLE);
  nbio_resize(h, 0);
  nbio_begin_write(h);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_resize(h, 10);
  ASSERT_NE(nbio_get_ptr(h, nullptr), nullptr);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 10);
  nbio_begin_write(h);
  EXPECT_TRUE(ends_transfer(h));
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), std::vector<unsigned char>(10, 'x'));
}

TEST_F(Buffer, failed_resize_keeps_buffer_and_length_and_reports_enomem) {
  const auto content = pattern(5000);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  iterate_to_end(h);
  // 2^62 bytes is more than an allocation can supply, so the resize has to fail.
  nbio_resize(h, size_t{1} << 62);
  EXPECT_EQ(nbio_get_error(h), ENOMEM);
  EXPECT_EQ(buffer_of(h), content);
  // Starting a new transfer clears the earlier ENOMEM. The 5000 bytes still fit in one step, hence
  // the single call expected below.
  nbio_begin_read(h);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 1));
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
}

namespace {

// Leaves freed blocks of about `len` bytes full of a marker, so the next
// allocation of that size gets a block that is anything but zero.
void dirty_freed_blocks(size_t len) {
  // All four blocks are held at once before the first is freed; freeing each in turn could let
  // malloc return the same block four times.
  void *blocks[4];
  for (void *&b : blocks) b = std::memset(std::malloc(len), 0xa5, len);
  for (void *b : blocks) std::free(b);
}

std::vector<unsigned char> zeros(size_t len) { return std::vector<unsigned char>(len, 0); }

}  // namespace

class ZeroedBuffer : public ScratchDir {};

// Bytes no read and no caller filled are zero, so a write can never carry an
// earlier allocation's bytes to the file.
TEST_F(ZeroedBuffer, write_at_once_after_open_stores_zeros) {
  for (size_t len : {1u, 5000u, 100000u}) {
    write_file(path("f"), pattern(len));
    dirty_freed_blocks(len);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
    ASSERT_NE(h, nullptr) << open_error();
    // Nothing has filled the buffer yet, and the file still holds the pattern, so a write that
    // moved nothing would show up as well as one that stored marker bytes.
    nbio_begin_write(h);
    iterate_to_end(h);
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), zeros(len)) << len << " bytes";
  }
}

// The buffer of a reading mode is cleared only where no read reached it, at
// the moment it is first handed out: through nbio_iterate or nbio_cancel on
// the fresh handle, or by nbio_resize.
TEST_F(ZeroedBuffer, buffer_handed_out_before_any_read_is_zero) {
  constexpr size_t len = 5000;
  // The lambdas capture nothing, so they convert to plain function pointers; `len` can be used
  // inside one because it is constexpr.
  const struct {
    const char *how;
    void (*hand_out)(nbio_t *);
  } ways[] = {
      {"nbio_iterate", [](nbio_t *h) { nbio_iterate(h); }},
      {"nbio_cancel", [](nbio_t *h) { nbio_cancel(h); }},
      {"nbio_resize to the same length", [](nbio_t *h) { nbio_resize(h, len); }},
  };
  for (const auto &way : ways) {
    write_file(path("f"), pattern(len));
    dirty_freed_blocks(len);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << open_error();
    way.hand_out(h);
    EXPECT_EQ(buffer_of(h), zeros(len)) << way.how;
    nbio_free(h);
  }
}

TEST_F(ZeroedBuffer, resize_gives_zero_new_bytes_and_keeps_the_old_ones) {
  struct Case {
    size_t from, to;
  };
  for (const Case c : {Case{0, 5000}, Case{0, 100000}, Case{1000, 5000}, Case{5000, 100000}, Case{100000, 300000}}) {
    write_file(path("f"), pattern(c.from));
    // Sized for the grown buffer, since that is the allocation whose tail must come out zero.
    dirty_freed_blocks(c.to);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    iterate_to_end(h);
    nbio_resize(h, c.to);
    // For 1000 to 5000, this is 1000 pattern bytes followed by 4000 zeros.
    auto want = pattern(c.from);
    want.resize(c.to, 0);
    EXPECT_EQ(buffer_of(h), want) << c.from << " to " << c.to << " bytes";
    nbio_begin_write(h);
    iterate_to_end(h);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), want) << c.from << " to " << c.to << " bytes, written back";
  }
}

TEST_F(ZeroedBuffer, bytes_a_failed_or_cancelled_read_did_not_reach_are_zero) {
  // The expected boundary relies on one nbio_iterate having delivered exactly one step.
  SKIP_ON_ASYNC_RUN();
  constexpr size_t len = 100000;
  for (const bool cancel : {false, true}) {
    const auto content = pattern(len);
    write_file(path("f"), content);
    dirty_freed_blocks(len);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    // One step is read before the transfer is disturbed, so part of the buffer holds file content
    // in both cases.
    EXPECT_FALSE(nbio_iterate(h));
    if (cancel) nbio_cancel(h);
    else ASSERT_EQ(truncate(path("f").c_str(), 70000), 0) << std::strerror(errno);
    iterate_to_end(h);
    // A cancelled read keeps its one full step. The failed read goes on to the new end of the
    // file: 65536 bytes from the first step and 4464 from the second make 70000, leaving 30000
    // zeros.
    const size_t good = cancel ? NBIO_STEP_SIZE : 70000;
    auto want = content;
    std::fill(want.begin() + static_cast<ptrdiff_t>(good), want.end(), 0);
    EXPECT_EQ(buffer_of(h), want) << (cancel ? "cancelled" : "failed");
    // The write covers the full 100000 bytes, so the file cut to 70000 grows back with zeros at
    // its end.
    nbio_begin_write(h);
    iterate_to_end(h);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), want) << (cancel ? "cancelled" : "failed") << ", written back";
  }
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
  // In an asynchronous run, the first step's bytes are not assumed to have arrived by the time of
  // the cancel.
  if (!async_run) {
    EXPECT_EQ(std::memcmp(data, content.data(), 65536), 0);
  }
  // Wipes the partial content, so that the final comparison can only pass if the new read fills
  // the whole buffer again.
  std::memset(data, 0, len);
  EXPECT_TRUE(nbio_iterate(h));  // idle: nothing more is moved
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(len, 0));
  nbio_begin_read(h);
  // At 65536 bytes a step, 300000 bytes take four full steps and one of 37856. A read resumed
  // after the first step would need only four calls.
  EXPECT_TRUE(calls_are(iterate_to_end(h), 5));
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
}

// The first cancel meets a fresh handle and the second an idle one; neither may withhold the
// buffer.
TEST_F(Cancel, on_a_handle_that_is_not_busy_just_makes_it_idle) {
  write_file(path("f"), pattern(10));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}
