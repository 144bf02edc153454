// nbio_take hands a handle's buffer to the caller and ends the handle;
// nbio_load is open, read and take in one call; nbio_version names the
// library that is linked.
#include "support.hpp"

#ifdef NBIO_TEST_ASYNC
#include "async/completion_faults.hpp"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

using namespace nbio_test;

namespace {

// 3u << 20 is 3,145,728 bytes; the descriptor-limit test also compares against it to choose fewer
// rounds.
constexpr size_t large_len = 3u << 20;  // long enough for a ring of its own

// The files and directories in `dir`, by name.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  // Only the directory's own entries, not those of subdirectories; the set sorts them, so
  // comparisons don't depend on the order of iteration.
  for (const auto &entry : std::filesystem::directory_iterator(fs_path(dir)))
    names.insert(entry.path().filename().string());
  return names;
}

// Each name gets a leading space, so the text can follow a colon in a message: {"a", "f"} gives "
// a f".
std::string listed(const std::set<std::string> &names) {
  std::string text;
  for (const auto &name : names) text += " " + name;
  return text.empty() ? " (nothing)" : text;
}

#ifdef _WIN32
// True when some handle holds `file` open: an open that shares nothing is
// then refused. Wine counts no handles, but it does refuse that open.
bool held_open(const std::string &file) {
  // OPEN_EXISTING keeps the probe from creating the file it asks about.
  const HANDLE h = CreateFileW(fs_path(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Other errors count as not held: a missing file, for one, gives false.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  // The probe itself shares nothing, so left open it would make the next call report the file as
  // held.
  CloseHandle(h);
  return false;
}
#endif

// Leaves a freed block of `len` bytes full of 0xA5, so the next allocation
// of that size is likely to get bytes that are not zero. The writes are
// volatile: a store just before free() may otherwise be dropped.
void dirty_the_heap(size_t len) {
  auto *block = static_cast<volatile unsigned char *>(std::malloc(len));
  // Without the block the caller's test still runs, just with less chance of meeting dirty memory.
  if (!block) return;
  for (size_t i = 0; i < len; ++i) block[i] = 0xA5;
  std::free(const_cast<unsigned char *>(block));
}

// Copies the block, so that a test can release it and still compare the bytes. `data` must be
// readable for `len` bytes; a length of 0 gives an empty vector.
std::vector<unsigned char> taken(void *data, size_t len) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  return {bytes, bytes + len};
}

// Compares lengths first, which keeps the loop inside both vectors. {1, 2} against {1, 3} gives
// "byte 1 is 2, expected 3"; tests compare the result with "equal", so a mismatch in a large
// buffer prints one line instead of every byte.
std::string first_difference(const std::vector<unsigned char> &got, const std::vector<unsigned char> &want) {
  if (got.size() != want.size())
    return "length " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]);
  return "equal";
}

}  // namespace

class Take : public ScratchDir {};

TEST_F(Take, fresh_read_handle_gives_a_zeroed_buffer_of_the_files_length) {
  const size_t len = 1000;
  write_file(path("f"), pattern(len, 1));
  // Comes before the handle exists, so that its buffer may land on the dirtied block; bytes left
  // uncleared would then show as 165 (0xA5).
  dirty_the_heap(len);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  size_t got_len = 0;
  void *data = nbio_take(h, &got_len);
  // An assertion that ends the test, because the copy below reads through the pointer.
  ASSERT_NE(data, nullptr) << "errno " << errno_name(errno);
  EXPECT_EQ(got_len, len);
  const auto got = taken(data, got_len);
  EXPECT_EQ(got, std::vector<unsigned char>(len, 0)) << "no read reached the buffer: " << first_difference(got, std::vector<unsigned char>(len, 0));
  nbio_release(data);
}

// One row: the mode to open with and the length of the file to read. `name` becomes the end of the
// test's name.
struct ReadThenTake {
  const char *name;
  unsigned mode;
  size_t len;
};

// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const ReadThenTake &c, std::ostream *os) { *os << c.name; }

const ReadThenTake reads_then_takes[] = {
    {"stepped_one_byte", NBIO_MODE_READ, 1},
    {"stepped_several_steps", NBIO_MODE_READ, 200000},
    {"whole", NBIO_MODE_READ_WHOLE, 200000},
    {"read_write_large", NBIO_MODE_READ_WRITE, large_len},
};

class TakeAfterRead : public ScratchDir, public ::testing::WithParamInterface<ReadThenTake> {};

TEST_P(TakeAfterRead, gives_the_files_content_and_length) {
  const auto content = pattern(GetParam().len, 2);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), GetParam().mode);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  // The order matters: begin starts the transfer, iterate_to_end steps it until it is no longer
  // busy, and the error is checked separately because a failed read can end too. Only then does
  // the take show what the read delivered.
  nbio_begin_read(h);
  ASSERT_GT(iterate_to_end(h), 0) << "the read never ended";
  ASSERT_EQ(nbio_get_error(h), 0) << "read: " << errno_name(nbio_get_error(h));
  size_t len = 0;
  void *data = nbio_take(h, &len);
  ASSERT_NE(data, nullptr) << "errno " << errno_name(errno);
  EXPECT_EQ(len, content.size());
  EXPECT_EQ(first_difference(taken(data, len), content), "equal");
  nbio_release(data);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the `name` of each row.
INSTANTIATE_TEST_SUITE_P(Cases, TakeAfterRead, ::testing::ValuesIn(reads_then_takes),
                         [](const auto &info) { return std::string(info.param.name); });

// Stops a read partway and takes the buffer: the part not read must be zero, not what the heap
// held before, which is why the heap is dirtied first.
TEST_F(Take, cancelled_read_gives_what_was_read_and_zero_after) {
  const size_t len = 100000;
  const auto content = pattern(len, 3);
  write_file(path("f"), content);
  dirty_the_heap(len);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  nbio_begin_read(h);
  // False means that the transfer is still going, so the cancel below has something to stop.
  EXPECT_FALSE(nbio_iterate(h)) << "a read of two steps ended in one";
  nbio_cancel(h);
  size_t got_len = 0;
  void *data = nbio_take(h, &got_len);
  ASSERT_NE(data, nullptr) << "errno " << errno_name(errno);
  ASSERT_EQ(got_len, len);
  const auto got = taken(data, got_len);
  // `got` is a copy, so the block can go before the comparisons.
  nbio_release(data);
  // On the ring, requests may complete in any order, so which parts arrived before the cancel is
  // not fixed; each byte is checked on its own.
  if (async_run) {
    EXPECT_TRUE(read_or_zero(got, content)) << "a byte is neither the file's nor zero";
  } else {
    auto expected = content;
    // The stream moved exactly one step: bytes 0 to NBIO_STEP_SIZE - 1 are the file's, the rest
    // zero. The file must stay longer than one step for this iterator to be in range.
    std::fill(expected.begin() + NBIO_STEP_SIZE, expected.end(), 0);
    EXPECT_EQ(first_difference(got, expected), "equal") << "one step read, the rest zero";
  }
}

// One row whose handle has a buffer of length zero; `file_exists` says whether an empty file is
// written before the open.
struct EmptyBuffer {
  const char *name;
  unsigned mode;
  bool file_exists;
};

void PrintTo(const EmptyBuffer &c, std::ostream *os) { *os << c.name; }

const EmptyBuffer empty_buffers[] = {
    {"empty_file_read", NBIO_MODE_READ, true},
    {"new_file_write", NBIO_MODE_WRITE, false},
    {"atomic_fresh", NBIO_MODE_WRITE_ATOMIC, false},
};

class TakeEmpty : public ScratchDir, public ::testing::WithParamInterface<EmptyBuffer> {};

TEST_P(TakeEmpty, buffer_of_length_zero_is_a_block_that_release_frees) {
  if (GetParam().file_exists) write_file(path("f"), {});
  nbio_t *h = nbio_open(path("f").c_str(), GetParam().mode);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  // Starts at a value no row expects, so a take that left the length unset would fail the check
  // for 0.
  size_t len = 777;
  void *data = nbio_take(h, &len);
  // Null is reserved for failure, so even an empty buffer must come back as a pointer that can be
  // released.
  EXPECT_NE(data, nullptr) << "errno " << errno_name(errno);
  EXPECT_EQ(len, 0u);
  nbio_release(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeEmpty, ::testing::ValuesIn(empty_buffers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TakeNull, null_handle_gives_null_and_leaves_len) {
  size_t len = 12345;
  EXPECT_EQ(nbio_take(nullptr, &len), nullptr);
  // The value set above must survive: a take of null has no length to report.
  EXPECT_EQ(len, 12345u);
  EXPECT_EQ(nbio_take(nullptr, nullptr), nullptr);
  // Passes if it returns: releasing null must be harmless, and other tests rely on that after a
  // failed take or load.
  nbio_release(nullptr);
}

TEST_F(Take, len_may_be_null) {
  write_file(path("f"), pattern(10));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  void *data = nbio_take(h, nullptr);
  EXPECT_NE(data, nullptr) << "errno " << errno_name(errno);
  nbio_release(data);
}

// The temporary file of a mode-6 handle is removed whether the handle
// never saved or saved and holds no temporary file any more; the target
// keeps what the last finished save gave it.
TEST_F(Take, atomic_handle_leaves_the_target_alone_in_its_directory) {
  // The contents differ in length as well as pattern, so the final check can tell which of them
  // the target holds.
  const auto old_content = pattern(500, 4);
  const auto new_content = pattern(70000, 5);
  for (bool saved : {false, true}) {
    const std::string step = saved ? "after a save: " : "unused: ";
    // Rewritten in each round, so that each starts from the old content.
    write_file(path("f"), old_content);
    nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_ATOMIC, new_content);
    ASSERT_NE(h, nullptr) << step << open_error() << path("f");
    // The target and the temporary file. Without this check the later one, that only "f" is left,
    // could pass with no temporary file ever made.
    EXPECT_EQ(names_in(dir()).size(), 2u) << step << "no temporary file beside the target:" << listed(names_in(dir()));
    if (saved) {
      nbio_begin_write(h);
      ASSERT_GT(iterate_to_end(h), 0) << step << "the save never ended";
      ASSERT_EQ(nbio_get_error(h), 0) << step << errno_name(nbio_get_error(h));
    }
    size_t len = 0;
    void *data = nbio_take(h, &len);
    ASSERT_NE(data, nullptr) << step << "errno " << errno_name(errno);
    // Expected in both rounds: a save leaves the buffer as it was, and an unsaved buffer is handed
    // over all the same.
    EXPECT_EQ(first_difference(taken(data, len), new_content), "equal") << step << "the buffer";
    nbio_release(data);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"f"}) << step << "left in " << dir() << ":" << listed(names_in(dir()));
    // A take does not save: in the unused round the new content reaches the caller but not the
    // file.
    EXPECT_EQ(read_file(path("f")), saved ? new_content : old_content) << step << "the target";
  }
}

// One row: how to open the file, its length, and whether a read runs to its end before the take,
// so that whatever the transfer opened is held as well.
struct HeldFile {
  const char *name;
  unsigned mode;
  size_t len;
  bool read_first;
};

void PrintTo(const HeldFile &c, std::ostream *os) { *os << c.name; }

// The async read runs on the process's engine, whose descriptors stay.
const HeldFile held_files[] = {
    {"fresh_read", NBIO_MODE_READ, 1000, false},
    {"async_read_on_a_ring", NBIO_MODE_READ | NBIO_ASYNC, large_len, true},
    {"atomic_unused", NBIO_MODE_WRITE_ATOMIC, 0, false},
};

class TakeCloses : public ScratchDir, public ::testing::WithParamInterface<HeldFile> {};

TEST_P(TakeCloses, every_descriptor_the_handle_held) {
  write_file(path("f"), pattern(GetParam().len));
  // Counted after the engine has started; otherwise its lasting descriptors would look like ones
  // the take left behind.
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  if (before < 0) GTEST_SKIP() << "this system does not say how many descriptors a process holds";
  nbio_t *h = nbio_open(path("f").c_str(), GetParam().mode);
  ASSERT_NE(h, nullptr) << open_error() << path("f");
  if (GetParam().read_first) {
    nbio_begin_read(h);
    ASSERT_GT(iterate_to_end(h), 0) << "the read never ended";
  }
  // Taken while the handle is open, to show whether the count can see the handle's file at all.
  const long held = open_descriptors();
#ifdef _WIN32
  // Where the count did not rise, an exclusive open of the file answers instead. The atomic row is
  // left out and goes on to the skip below.
  if (held <= before && GetParam().mode != NBIO_MODE_WRITE_ATOMIC) {
    // Shows first that the probe notices the open handle; otherwise its false after the take would
    // prove nothing.
    ASSERT_TRUE(held_open(path("f"))) << "an open that shares nothing is not refused while the handle is open";
    void *data = nbio_take(h, nullptr);
    ASSERT_NE(data, nullptr) << "errno " << errno_name(errno);
    EXPECT_FALSE(held_open(path("f"))) << path("f") << " is still held open after the take";
    nbio_release(data);
    return;
  }
#endif
  // With a count blind to the handle, the comparison after the take would pass even if a file
  // stayed open. The handle was not taken, so it is freed here.
  if (held <= before) {
    nbio_free(h);
    GTEST_SKIP() << "the count does not show the handle's file (" << before << " before the open, " << held
                 << " after)";
  }
  void *data = nbio_take(h, nullptr);
  ASSERT_NE(data, nullptr) << "errno " << errno_name(errno);
  // Checked before the release, since it is the take that must close the files; the block itself
  // holds none.
  EXPECT_EQ(open_descriptors(), before) << held << " while the handle was open";
  nbio_release(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeCloses, ::testing::ValuesIn(held_files),
                         [](const auto &info) { return std::string(info.param.name); });

// Were a take to leave a file open, a few rounds would use up the few
// descriptors the limit allows and the next open would fail with EMFILE.
TEST_P(TakeCloses, many_rounds_under_a_low_descriptor_limit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no descriptor limit to lower";
#else
  // Counted before the limit is lowered, so the engine starts with the full allowance.
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  if (before < 0) GTEST_SKIP() << "this system does not say how many descriptors a process holds";
  write_file(path("f"), pattern(GetParam().len));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0) << errno_name(errno);
  rlimit low = saved;
  // Only the soft limit changes, so an unprivileged process may raise it again. With 10
  // descriptors held the limit is 16, leaving room for about six more.
  low.rlim_cur = static_cast<rlim_t>(before + 6);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << errno_name(errno);
  // Both counts are well above six, so even one file left open per round would run out; the large
  // reads get fewer rounds to save time.
  const int rounds = GetParam().len >= large_len ? 20 : 100;
  // Stops at the first failure but still reaches the line that restores the limit.
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    nbio_t *h = nbio_open(path("f").c_str(), GetParam().mode);
    if (!h) {
      // Not an ASSERT: that would return from the test with the low limit in place for the tests
      // after it. The checks below use EXPECT for the same reason.
      ADD_FAILURE() << "round " << round << ": " << open_error() << path("f");
      break;
    }
    if (GetParam().read_first) {
      nbio_begin_read(h);
      EXPECT_GT(iterate_to_end(h), 0) << "round " << round << ": the read never ended";
    }
    void *data = nbio_take(h, nullptr);
    EXPECT_NE(data, nullptr) << "round " << round << ": errno " << errno_name(errno);
    nbio_release(data);
  }
  // Comes before the last check, so the limit is back whatever that finds.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0) << errno_name(errno);
  // A leaked ring would not stop the rounds: a handle that cannot have one
  // runs on the stream calls.
  EXPECT_EQ(open_descriptors(), before) << "descriptors held after " << rounds << " rounds";
#endif
}

class Load : public ScratchDir, public ::testing::WithParamInterface<size_t> {};

TEST_P(Load, gives_the_files_content_and_holds_no_file_open) {
  const auto content = pattern(GetParam(), 6);
  write_file(path("f"), content);
  // Where the system gives no count, both this and the later one are -1 and the comparison holds;
  // the content is still checked.
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  size_t len = 0;
  void *data = nbio_load(path("f").c_str(), &len);
  ASSERT_NE(data, nullptr) << path("f") << ": errno " << errno_name(errno);
  EXPECT_EQ(open_descriptors(), before) << "descriptors held after the load";
  EXPECT_EQ(len, content.size());
  EXPECT_EQ(first_difference(taken(data, len), content), "equal");
  nbio_release(data);
}

// Length 0 must also load as a pointer that is not null, with a length of 0.
INSTANTIATE_TEST_SUITE_P(Lengths, Load, ::testing::Values(0, 1, 200000),
                         [](const auto &info) { return "len_" + std::to_string(info.param); });

struct LoadFailure {
  const char *name;
  const char *file;  // in the scratch directory
  int expected;      // 0: the errno nbio_open gives for the file
};

void PrintTo(const LoadFailure &c, std::ostream *os) { *os << c.name; }

const LoadFailure load_failures[] = {
    {"missing_file", "missing", ENOENT},
    {"missing_directory", "missing/f", ENOENT},
#ifdef _WIN32
    {"directory", "d", 0},
#else
    {"directory", "d", EISDIR},
#endif
};

class LoadFails : public ScratchDir, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFails, with_null_and_the_opens_errno_leaving_len) {
  // Made for every row, though only the directory row opens it.
  std::filesystem::create_directory(fs_path(path("d")));
  const std::string file = path(GetParam().file);
  int expected = GetParam().expected;
  // For a row without a fixed errno, the failing open itself supplies the expected value, so the
  // test asks that the load report the same error as the open.
  if (expected == 0) {
    // Cleared so that an old value cannot pass for one the open set.
    errno = 0;
    nbio_t *h = nbio_open(file.c_str(), NBIO_MODE_READ_WHOLE | NBIO_ASYNC);
    ASSERT_EQ(h, nullptr) << file << " opens";
    expected = errno;
    ASSERT_NE(expected, 0) << file << ": the failed open set no errno";
  }
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  size_t len = 4321;
  // Cleared again, as the calls since may have changed it.
  errno = 0;
  void *data = nbio_load(file.c_str(), &len);
  // Saved at once, before the checks and their messages can overwrite it.
  const int error = errno;
  EXPECT_EQ(data, nullptr) << file;
  EXPECT_EQ(error, expected) << file << ": " << errno_name(error) << ", expected " << errno_name(expected);
  EXPECT_EQ(len, 4321u);
  EXPECT_EQ(open_descriptors(), before) << "descriptors held after the failed load";
  // Null when the load failed as expected; otherwise this frees the block it returned.
  nbio_release(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFails, ::testing::ValuesIn(load_failures),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef NBIO_TEST_ASYNC
// A read that fails on the ring ends the load with the read's error, the
// file closed and nothing left allocated.
TEST_F(Load, read_error_gives_null_and_the_reads_errno) {
  write_file(path("f"), pattern(200000));
  // Opened only to learn whether handles get a ring here, and freed before the faults are set up.
  nbio_t *probe = nbio_open(path("f").c_str(), NBIO_MODE_READ_WHOLE);
  const bool on_ring = nbio_is_async(probe);
  nbio_free(probe);
  if (!on_ring) GTEST_SKIP() << "no ring here: the failure cannot be injected";
  // Request 3 reports -EIO in place of its result, the ring's form of an errno, and the others
  // keep theirs, so the load fails among requests that succeed. The object stays in scope until
  // the test ends, covering the load.
  CompletionFaults faults([](unsigned request, int res, void *, size_t) { return request == 3 ? -EIO : res; });
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  size_t len = 4321;
  errno = 0;
  void *data = nbio_load(path("f").c_str(), &len);
  const int error = errno;
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(error, EIO) << errno_name(error);
  // Untouched, although other parts of the file may have been read before the error.
  EXPECT_EQ(len, 4321u);
  EXPECT_EQ(open_descriptors(), before) << "descriptors held after the failed load";
  nbio_release(data);
}
#endif

// NBIO_VERSION is fixed when the test is compiled and nbio_version() answers from the linked
// library, so a header and a library of different versions fail here.
TEST(Version, linked_library_is_the_headers_version) { EXPECT_EQ(nbio_version(), NBIO_VERSION); }
