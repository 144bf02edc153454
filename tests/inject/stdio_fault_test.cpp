// Stream calls that fail where a regular file never makes them fail: each
// ends in a reported failure, or is harmless, and the handle frees cleanly.
#include "../support.hpp"
#include "failing_stdio.hpp"

#include <cerrno>
#include <cstring>

using namespace nbio_test;
using nbio_stdio_fault::Call;

class StdioFault : public ScratchDir {
 protected:
  // Gives a handle whose buffer holds the first `len` bytes of content_, so `len` must not exceed
  // 200000. The resize comes before the copy, which needs a buffer of that length. Null means that
  // the open failed, and the caller asserts on it.
  nbio_t *open_filled(unsigned mode, size_t len) {
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    if (!h) return nullptr;
    nbio_resize(h, len);
    std::memcpy(nbio_get_ptr(h, nullptr), content_.data(), len);
    return h;
  }
  const std::vector<unsigned char> content_ = pattern(200000, 3);
};

namespace {

// A call of the open that fails on a file of `len` bytes, and the errno the
// open then reports.
struct OpenFault {
  const char *name;
  Call call;
  int error;
  size_t len;
  int reported;
};

// GoogleTest finds this through the namespace of the type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const OpenFault &o, std::ostream *os) { *os << o.name; }

// The two pread faults need an empty file. EIO must come through unchanged, while EAGAIN must be
// reported as ESPIPE.
const OpenFault open_faults[] = {
    {"fstat_measuring_a_file", Call::fstat, EIO, 200000, EIO},
    {"probe_of_an_empty_file", Call::pread, EIO, 0, EIO},
    {"probe_of_an_empty_file_that_would_wait", Call::pread, EAGAIN, 0, ESPIPE},
};

}  // namespace

class OpenFails : public StdioFault, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(OpenFails, with_the_errno_of_the_failing_call_and_leaves_the_file_alone) {
  const auto content = pattern(GetParam().len);
  write_file(path("f"), content);
  // Armed after the file is written, so the set-up cannot use up the count.
  nbio_stdio_fault::fail_nth(GetParam().call, 1, GetParam().error);
  // Cleared so that a stale value cannot pass for the reported one.
  errno = 0;
  EXPECT_EQ(nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE), nullptr);
  EXPECT_EQ(errno, GetParam().reported) << std::strerror(errno);
  EXPECT_TRUE(nbio_stdio_fault::disarm()) << "the armed call was never made";
  EXPECT_EQ(read_file(path("f")), content);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Calls, OpenFails, ::testing::ValuesIn(open_faults),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct BeginFault {
  const char *name;
  Call call;
  int error;
  int reported;
};

void PrintTo(const BeginFault &b, std::ostream *os) { *os << b.name; }

// A failure that sets no errno must still show as an error, so 0 has to turn into EIO.
const BeginFault begin_faults[] = {
    {"fseek_with_espipe", Call::fseek, ESPIPE, ESPIPE},
    {"fseek_without_errno", Call::fseek, 0, EIO},
};

}  // namespace

class BeginFails : public StdioFault, public ::testing::WithParamInterface<BeginFault> {};

TEST_P(BeginFails, ends_the_transfer_before_it_starts_with_the_error) {
  nbio_t *h = open_filled(NBIO_MODE_WRITE, content_.size());
  ASSERT_NE(h, nullptr) << open_error();
  nbio_stdio_fault::fail_nth(GetParam().call, 1, GetParam().error);
  nbio_begin_write(h);
  EXPECT_TRUE(nbio_stdio_fault::disarm());
  EXPECT_EQ(nbio_get_error(h), GetParam().reported);
  EXPECT_EQ(buffer_of(h), content_) << "idle at once, buffer handed out";
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_TRUE(read_file(path("f")).empty()) << "nothing was written";
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Calls, BeginFails, ::testing::ValuesIn(begin_faults),
                         [](const auto &info) { return std::string(info.param.name); });

// A whole write rewinds before every try: begin's fseek is the first call,
// the try's own the second.
TEST_F(StdioFault, whole_write_whose_rewind_fails_stays_busy_and_a_retry_stores_the_buffer) {
  for (int error : {EIO, 0}) {
    nbio_t *h = open_filled(NBIO_MODE_WRITE_WHOLE, content_.size());
    ASSERT_NE(h, nullptr) << open_error();
    nbio_stdio_fault::fail_nth(Call::fseek, 2, error);
    nbio_begin_write(h);
    EXPECT_FALSE(nbio_iterate(h));
    EXPECT_TRUE(nbio_stdio_fault::disarm());
    EXPECT_EQ(nbio_get_error(h), EIO);
    // A withheld buffer shows that the write is still busy and can be tried again.
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
    // The fault has struck and disarmed itself, so this try reaches the C library's fseek.
    EXPECT_TRUE(nbio_iterate(h));
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content_);
  }
}

// An unbuffered stream has nothing to flush, so only injection makes the
// flush that ends every write fail.
TEST_F(StdioFault, final_flush_failing_ends_a_stepped_write_and_stalls_a_whole_one) {
  for (int error : {EIO, 0}) {
    nbio_t *h = open_filled(NBIO_MODE_WRITE, content_.size());
    ASSERT_NE(h, nullptr) << open_error();
    nbio_stdio_fault::fail_nth(Call::fflush, 1, error);
    nbio_begin_write(h);
    // In steps of 65536 bytes, 200000 bytes take four calls: three carry 196608 and the fourth the
    // last 3392 before the flush.
    EXPECT_EQ(iterate_to_end(h), 4);
    EXPECT_TRUE(nbio_stdio_fault::disarm());
    EXPECT_EQ(nbio_get_error(h), EIO);
    nbio_free(h);

    // In whole mode the same fault leaves the handle busy, so iterate is called again. The stepped
    // write above has ended with its error and is freed without a retry.
    h = open_filled(NBIO_MODE_WRITE_WHOLE, content_.size());
    ASSERT_NE(h, nullptr) << open_error();
    nbio_stdio_fault::fail_nth(Call::fflush, 1, error);
    nbio_begin_write(h);
    EXPECT_FALSE(nbio_iterate(h));
    EXPECT_TRUE(nbio_stdio_fault::disarm());
    EXPECT_EQ(nbio_get_error(h), EIO);
    EXPECT_TRUE(nbio_iterate(h));
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content_);
  }
}
