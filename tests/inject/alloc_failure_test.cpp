// Allocation failure at every allocation point: each scenario runs once with
// allocation 1 failing, once with allocation 2 failing, and so on until a run
// meets no failure. Every run ends in a reported failure or in the right
// result, and leaves no block behind.
#include "../support.hpp"
#include "failing_allocator.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace nbio_test;

namespace {

// What the caller saw in one run.
enum class Seen { finished, open_failed, resize_failed };

struct Outcome {
  Seen seen = Seen::finished;
  int open_errno = 0;
  std::vector<unsigned char> buffer;  // the buffer after a finished read
};

struct Scenario {
  const char *name;
  unsigned mode;
  bool writes;
  size_t file_len;  // file before the run
  size_t len;       // the buffer a write grows to
  // Where the failures reach the caller: fopen's stream, the record and a
  // read's buffer fail the open (mode 6: its two records and the stream on
  // its temporary file, for it keeps its paths in fixed buffers); the buffer
  // a write grows fails the resize. The streams are unbuffered, so stdio
  // allocates nothing more.
  uint64_t open_failures;
  uint64_t resize_failures;
  // Failures the run absorbs and still ends right: on Windows a mode-6 open
  // sweeps stale temporary files with two blocks of its own, and skips the
  // sweep without them.
  uint64_t absorbed_failures;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

const Scenario scenarios[] = {
    {"stepped_read", NBIO_MODE_READ, false, 200000, 0, 3, 0, 0},
    {"whole_read", NBIO_MODE_READ_WHOLE, false, 200000, 0, 3, 0, 0},
    {"stepped_write", NBIO_MODE_WRITE, true, 1000, 200000, 2, 1, 0},
    {"whole_write", NBIO_MODE_WRITE_WHOLE, true, 1000, 200000, 2, 1, 0},
    {"read_then_grow_and_write", NBIO_MODE_READ_WRITE, true, 100000, 250000, 3, 1, 0},
    {"small_read", NBIO_MODE_READ_WRITE_ALT, false, 10, 0, 3, 0, 0},
#ifdef _WIN32
    // There the open holds the name as given, the target's final path and
    // the temporary file's path, in wide form, in blocks of their own, and
    // the C runtime takes the stream's block from its own heap.
    {"atomic_save", NBIO_MODE_WRITE_ATOMIC, true, 1000, 200000, 5, 1, 2},
#else
    {"atomic_save", NBIO_MODE_WRITE_ATOMIC, true, 1000, 200000, 3, 1, 0},
#endif
};

// The whole life of one handle; nothing here allocates but the module and
// the C library beneath it (`run` arrives with room for the buffer).
void run_once(const std::string &file, const Scenario &s, const unsigned char *fill, Outcome &run) {
  errno = 0;
  nbio_t *h = nbio_open(file.c_str(), s.mode);
  if (!h) {
    run.seen = Seen::open_failed;
    run.open_errno = errno;
    return;
  }
  if (s.mode == NBIO_MODE_READ_WRITE || !s.writes) {
    nbio_begin_read(h);
    while (!nbio_iterate(h)) {
    }
  }
  if (s.writes) {
    nbio_resize(h, s.len);
    if (nbio_get_error(h) == ENOMEM) {
      run.seen = Seen::resize_failed;
      nbio_free(h);
      return;
    }
    std::memcpy(nbio_get_ptr(h, nullptr), fill, s.len);
    nbio_begin_write(h);
    while (!nbio_iterate(h)) {
    }
  }
  if (nbio_get_error(h) == 0 && !s.writes) {
    size_t len = 0;
    auto *data = static_cast<const unsigned char *>(nbio_get_ptr(h, &len));
    run.buffer.assign(data, data + len);
  }
  nbio_free(h);
}

}  // namespace

class AllocationFailure : public ScratchDir, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    if (!nbio_alloc::available())
      GTEST_SKIP() << "the sanitizer's runtime owns malloc here, so allocations cannot be made to fail; "
                      "this test runs in the plain build and under valgrind";
    ScratchDir::SetUp();
  }
};

TEST_P(AllocationFailure, every_point_ends_in_a_reported_failure_or_the_right_result_and_leaks_nothing) {
  const Scenario &s = GetParam();
  const auto before = pattern(s.file_len, 1);
  const auto fill = pattern(s.len, 2);
  const bool truncates = s.mode == NBIO_MODE_WRITE || s.mode == NBIO_MODE_WRITE_WHOLE;
  const std::string file_path = path("f");
  uint64_t points = 0, open_failures = 0, resize_failures = 0, absorbed_failures = 0;
  for (uint64_t n = 1; n < 1000; ++n) {
    write_file(file_path, before);
    Outcome run;
    run.buffer.reserve(s.file_len);
    nbio_alloc::fail_nth(n);
    run_once(file_path, s, fill.data(), run);
    nbio_alloc::disarm();
    const bool struck = nbio_alloc::struck();
    EXPECT_EQ(nbio_alloc::live_blocks(), 0) << "allocation " << n << " failing leaks";
    if (!struck) break;
    ++points;
    const auto file = read_file(file_path);
    switch (run.seen) {
      case Seen::open_failed:
        ++open_failures;
        EXPECT_EQ(run.open_errno, ENOMEM) << "allocation " << n;
        // fopen allocates its stream before it opens, and so truncates
        // only when that allocation succeeded.
        EXPECT_TRUE(file == before || (truncates && file.empty())) << "allocation " << n;
        break;
      case Seen::resize_failed:
        ++resize_failures;
        EXPECT_TRUE(s.writes) << "allocation " << n;
        break;
      case Seen::finished:
        ++absorbed_failures;
        if (s.writes) {
          EXPECT_EQ(file, fill) << "allocation " << n;
        } else {
          EXPECT_EQ(run.buffer, before) << "allocation " << n;
        }
        break;
    }
  }
  EXPECT_EQ(open_failures, s.open_failures);
  EXPECT_EQ(resize_failures, s.resize_failures);
  EXPECT_EQ(absorbed_failures, s.absorbed_failures) << "failures the run ended right without";
  RecordProperty("allocation_points", static_cast<int>(points));
  std::printf("%s: %llu allocation points\n", s.name, static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationFailure, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// A take's one allocation is the block an empty buffer is handed out in:
// when it fails the handle stays whole and usable.
TEST(TakeAllocationFailure, empty_buffer_block_failure_leaves_the_handle_alive) {
  if (!nbio_alloc::available()) GTEST_SKIP() << "the sanitizer's runtime owns malloc here";
  const std::string file = ::testing::TempDir() + "nbio_take_empty";
  write_file(file, {});
  nbio_t *h = nbio_open(file.c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error() << file;
  nbio_alloc::fail_nth(1);
  size_t len = 99;
  errno = 0;
  void *data = nbio_take(h, &len);
  const int error = errno;
  const bool struck = nbio_alloc::struck();
  nbio_alloc::disarm();
  EXPECT_TRUE(struck) << "the take allocated nothing";
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(error, ENOMEM) << errno_name(error);
  EXPECT_EQ(len, 99u) << "len written on failure";
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr) << "the handle should still be fresh";
  EXPECT_EQ(len, 0u);
  data = nbio_take(h, &len);
  EXPECT_NE(data, nullptr) << "errno " << errno_name(errno);
  nbio_release(data);
  std::remove(file.c_str());
}
