// nbio_get_progress: exact bytes moved while busy, the length otherwise.
#include "support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace nbio_test;

namespace {

// Records progress after begin and after every step until the transfer ends.
std::vector<size_t> progress_per_step(nbio_t *h) {
  // Works only for a transfer that ends: a stalled one would keep the loop running. The first
  // entry is taken before any step, the following ones after each step that left the handle busy.
  std::vector<size_t> seen{nbio_get_progress(h)};
  while (!nbio_iterate(h)) seen.push_back(nbio_get_progress(h));
  // The step that returned true left the loop unrecorded, so its count is added here. A 1-byte
  // transfer therefore gives two entries, 0 and 1.
  seen.push_back(nbio_get_progress(h));
  return seen;
}

struct Stepped {
  size_t len;
  std::vector<size_t> seen;
};

void PrintTo(const Stepped &c, std::ostream *os) { *os << c.len << " bytes"; }

// One step moves up to 65536 bytes. A length of exactly 65536 ends within its first step, while
// 65537 needs a second step for one byte. 200000 is three full steps (196608) and a last one of
// 3392. An empty transfer still takes one call, hence two zeros.
const Stepped stepped[] = {
    {0, {0, 0}},
    {1, {0, 1}},
    {65536, {0, 65536}},
    {65537, {0, 65536, 65537}},
    {200000, {0, 65536, 131072, 196608, 200000}},
};

}  // namespace

class ProgressStepped : public ScratchDir, public ::testing::WithParamInterface<Stepped> {};

TEST_P(ProgressStepped, read_counts_each_step_then_reports_the_length) {
  SKIP_ON_ASYNC_RUN();
  write_file(path("f"), pattern(GetParam().len));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_EQ(progress_per_step(h), GetParam().seen);
  nbio_free(h);
}

TEST_P(ProgressStepped, write_counts_each_step_then_reports_the_length) {
  SKIP_ON_ASYNC_RUN();
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, GetParam().len);
  // memset needs a valid pointer even for a size of 0, so the empty buffer's pointer is not passed
  // to it.
  if (GetParam().len) std::memset(nbio_get_ptr(h, nullptr), 'x', GetParam().len);
  nbio_begin_write(h);
  EXPECT_EQ(progress_per_step(h), GetParam().seen);
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ProgressStepped, ::testing::ValuesIn(stepped),
                         [](const auto &info) { return "len_" + std::to_string(info.param.len); });

class Progress : public ScratchDir {};

TEST_F(Progress, null_handle_gives_zero) { EXPECT_EQ(nbio_get_progress(nullptr), 0u); }

TEST_F(Progress, idle_states_report_the_length) {
  write_file(path("f"), pattern(200000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_EQ(nbio_get_progress(h), 200000u) << "fresh";
  // The length is the buffer's, not the file's: the file still holds 200000 bytes.
  nbio_resize(h, 300000);
  EXPECT_EQ(nbio_get_progress(h), 300000u) << "resized";
  nbio_begin_read(h);
  nbio_iterate(h);
  // Only a stream handle is sure to have moved exactly one step after one call.
  if (!async_run) {
    EXPECT_EQ(nbio_get_progress(h), 65536u) << "reading";
  }
  // Cancelling a busy transfer makes the handle idle again, so the count goes from the bytes moved
  // back to the full length.
  nbio_cancel(h);
  EXPECT_EQ(nbio_get_progress(h), 300000u) << "cancelled";
  nbio_free(h);
}

TEST_F(Progress, whole_read_jumps_from_zero_to_the_length) {
  SKIP_ON_ASYNC_RUN();
  write_file(path("f"), pattern(300000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_EQ(progress_per_step(h), (std::vector<size_t>{0, 300000}));
  nbio_free(h);
}

namespace {

// A transfer that fails part-way: a read of a file cut short after begin, or
// a write past a file size limit (0: none) or onto a full device.
struct Failed {
  const char *name;
  unsigned mode;
  const char *file;  // null: a scratch file of `len` bytes
  bool read;
  size_t cut;        // reads: the length the file is cut to; writes: the size limit
  size_t moved;
  int error;
};

void PrintTo(const Failed &c, std::ostream *os) { *os << c.name; }

// Longer than the 100000-byte cut, and the cut lies inside the second 65536-byte step: 65536 +
// 34464 = 100000. The stepped rows thus check that the bytes of a partly done step are counted
// too.
constexpr size_t failed_len = 300000;

const Failed failed[] = {
    {"stepped_read_of_a_file_cut_short", NBIO_MODE_READ, nullptr, true, 100000, 100000, EIO},
    {"whole_read_of_a_file_cut_short", NBIO_MODE_READ_WHOLE, nullptr, true, 100000, 100000, EIO},
    {"stepped_read_of_a_file_emptied", NBIO_MODE_READ_WRITE, nullptr, true, 0, 0, EIO},
    {"stepped_write_past_the_size_limit", NBIO_MODE_WRITE, nullptr, false, 100000, 100000, EFBIG},
    {"stepped_write_onto_a_full_device", NBIO_MODE_WRITE, "/dev/full", false, 0, 0, ENOSPC},
};

}  // namespace

class ProgressAfterFailure : public ScratchDir, public ::testing::WithParamInterface<Failed> {};

// The count stays at the bytes moved, through nbio_iterate and nbio_cancel
// on the idle handle, until the next begin.
TEST_P(ProgressAfterFailure, counts_the_bytes_moved_until_the_next_begin) {
  const Failed c = GetParam();
  if (!c.read) SKIP_ON_WINDOWS(c.file ? c.file : "file size limit (RLIMIT_FSIZE)");
  const std::string file = c.file ? c.file : path("f");
  // Written before the child starts, so the size limit set there cannot cut the setup short.
  if (!c.file) write_file(file, pattern(failed_len));
  // The size limit holds for a whole process, so the transfer runs in a child and sends its
  // numbers back through stdout. Exit codes 2 and 3 tell a failed open from a failed truncate.
  const ChildResult child = run_in_child([&] {
    if (!c.read && c.cut) limit_file_size(c.cut);
    nbio_t *h = c.read ? nbio_open(file.c_str(), c.mode) : open_with_content(file, c.mode, pattern(failed_len));
    if (!h) _exit(2);
    c.read ? nbio_begin_read(h) : nbio_begin_write(h);
    // The cut must come after the open has measured 300000 bytes. Made earlier, it would only give
    // a shorter file that reads without error.
    if (c.read && truncate(file.c_str(), static_cast<off_t>(c.cut)) != 0) _exit(3);
    iterate_to_end(h);
    const size_t ended = nbio_get_progress(h);
    nbio_iterate(h);
    const size_t after_iterate = nbio_get_progress(h);
    nbio_cancel(h);
    const size_t after_cancel = nbio_get_progress(h);
    // Taken before the next begin, so it belongs to the failed transfer, and after the cancel,
    // which must not clear it.
    const int error = nbio_get_error(h);
    c.read ? nbio_begin_read(h) : nbio_begin_write(h);
    const size_t after_begin = nbio_get_progress(h);
    nbio_cancel(h);
    nbio_free(h);
    std::printf("%zu %zu %zu %zu %d", ended, after_iterate, after_cancel, after_begin, error);
  });
  ASSERT_TRUE(child.exited && child.exit_code == 0) << "child exit " << child.exit_code << ", signal " << child.signal;
  // after_begin starts at 1 because 0 is its expected value.
  size_t ended = 0, after_iterate = 0, after_cancel = 0, after_begin = 1;
  int error = 0;
  ASSERT_EQ(std::sscanf(child.out.c_str(), "%zu %zu %zu %zu %d", &ended, &after_iterate, &after_cancel, &after_begin,
                        &error),
            5)
      << child.out;
  EXPECT_EQ(error, c.error) << errno_name(error);
  EXPECT_EQ(ended, c.moved) << "when the transfer ended";
  EXPECT_EQ(after_iterate, c.moved) << "after nbio_iterate on the idle handle";
  EXPECT_EQ(after_cancel, c.moved) << "after nbio_cancel on the idle handle";
  EXPECT_EQ(after_begin, 0u) << "after the next begin";
}

INSTANTIATE_TEST_SUITE_P(Transfers, ProgressAfterFailure, ::testing::ValuesIn(failed),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Progress, whole_write_stalled_past_the_size_limit_counts_its_last_try) {
  SKIP_ON_WINDOWS("file size limit (RLIMIT_FSIZE)");
  const ChildResult child = run_in_child([&] {
    limit_file_size(100000);
    nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_WHOLE, pattern(failed_len));
    nbio_begin_write(h);
    // A whole write that hits the limit stays busy instead of ending, so done is 0 and progress
    // gives the 100000 bytes that fitted, not the length of 300000.
    const bool done = !stalls(h);
    std::printf("%d %zu %d", done, nbio_get_progress(h), nbio_get_error(h));
    nbio_cancel(h);
    nbio_free(h);
  });
  ASSERT_TRUE(child.exited && child.exit_code == 0) << "child exit " << child.exit_code << ", signal " << child.signal;
  EXPECT_EQ(child.out, "0 100000 " + std::to_string(EFBIG)) << "busy, bytes moved, error";
}

TEST_F(Progress, stalled_whole_write_stays_at_zero) {
  SKIP_ON_WINDOWS("/dev/full");
  nbio_t *h = nbio_open("/dev/full", NBIO_MODE_WRITE_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, 200000);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 200000);
  nbio_begin_write(h);
  EXPECT_TRUE(stalls(h));
  EXPECT_EQ(nbio_get_progress(h), 0u);
  nbio_cancel(h);
  // The full length appears although no byte reached the device: on an idle handle the count alone
  // does not prove a completed transfer.
  EXPECT_EQ(nbio_get_progress(h), 200000u);
  nbio_free(h);
}
