// An async handle on an engine opens its file without a C stream, and
// makes one only when a transfer goes to the stream calls (an empty buffer,
// an engine that cannot be had). fdopen failing then ends that transfer
// with ENOMEM, and the handle stays usable; fdopen failing where a handle
// needs its stream at once fails the open.
#include "../pattern.hpp"
#include "../support.hpp"
#include "failing_syscalls.hpp"

#include <cerrno>

using namespace nbio_test;
using nbio_syscall_fault::Call;

class LateStream : public ScratchDir {
 protected:
  void TearDown() override {
    nbio_syscall_fault::disarm();
    ScratchDir::TearDown();
  }
  std::string file() const { return path("file"); }
};

TEST_F(LateStream, async_load_through_the_engine_makes_no_stream) {
  const auto content = pattern(200000, 3);
  write_file(file(), content);
  nbio_syscall_fault::fail(Call::fdopen, 1, ENOMEM, 1000);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0) << errno_name(nbio_get_error(h));
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
  EXPECT_EQ(nbio_syscall_fault::disarm(), 0u) << "fdopen was called for a transfer the engine made";
}

TEST_F(LateStream, open_without_an_engine_fails_with_enomem_when_its_stream_cannot_be_made) {
  write_file(file(), pattern(100, 1));
  for (const unsigned flags : {unsigned{NBIO_MODE_READ}, unsigned{NBIO_MODE_WRITE}}) {
    nbio_syscall_fault::fail(Call::fdopen, 1, 0);
    errno = 0;
    EXPECT_EQ(nbio_open(file().c_str(), flags), nullptr) << "mode " << flags;
    EXPECT_EQ(errno, ENOMEM) << "mode " << flags << ": " << errno_name(errno);
    EXPECT_EQ(nbio_syscall_fault::disarm(), 1u) << "mode " << flags;
  }
}

namespace {

// A transfer of an empty buffer, which no engine takes.
struct EmptyTransfer {
  const char *name;
  unsigned mode;
  bool write;
};

const EmptyTransfer empty_transfers[] = {
    {"read_of_an_empty_file", NBIO_MODE_READ, false},
    {"stepped_write_of_nothing", NBIO_MODE_WRITE, true},
    {"whole_write_of_nothing", NBIO_MODE_WRITE_WHOLE, true},
};

std::string name_of(const ::testing::TestParamInfo<EmptyTransfer> &info) { return info.param.name; }
void PrintTo(const EmptyTransfer &t, std::ostream *os) { *os << t.name; }

}  // namespace

class LateStreamFails : public LateStream, public ::testing::WithParamInterface<EmptyTransfer> {};

TEST_P(LateStreamFails, ends_the_transfer_with_enomem_and_the_next_one_succeeds) {
  const EmptyTransfer &t = GetParam();
  write_file(file(), {});
  nbio_t *h = nbio_open(file().c_str(), t.mode | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  const auto begin = [&] { t.write ? nbio_begin_write(h) : nbio_begin_read(h); };
  nbio_syscall_fault::fail(Call::fdopen, 1, 0);
  begin();
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), ENOMEM) << errno_name(nbio_get_error(h));
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u) << "the stream was not asked for";
  begin();
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0) << "after the failed try: " << errno_name(nbio_get_error(h));
  nbio_free(h);
  EXPECT_TRUE(read_file(file()).empty());
}

INSTANTIATE_TEST_SUITE_P(Transfers, LateStreamFails, ::testing::ValuesIn(empty_transfers), name_of);
