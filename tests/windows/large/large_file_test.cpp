// Files of 2 GiB and more on Windows: measured exactly, read in steps and in
// one call with the right bytes at the far end, and written past 2 GiB.
// A program of its own: each case moves gigabytes.

#include "../../atomic/atomic_support.hpp"

#include <windows.h>

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

constexpr uint64_t gib = uint64_t{1} << 30;

// Patterned bytes where a 32-bit length or offset would go wrong: the
// start, across 2 GiB, across 4 GiB where the file reaches it, and the end.
struct Mark {
  // `offset` is 64-bit because marks lie past 4 GiB; `len` counts bytes, and a mark ends just
  // before `offset + len`.
  uint64_t offset;
  size_t len;
  // The pattern is seeded with the low 32 bits of the offset: the end mark of the larger file, at
  // 4 GiB + 4345, gets 4345, still a different seed from that file's other marks.
  std::vector<unsigned char> bytes() const { return pattern(len, static_cast<unsigned>(offset)); }
};

constexpr size_t end_mark = 8000;

// In order, apart from each other; the sizes below leave room for that.
std::vector<Mark> marks_for(uint64_t size) {
  // The second mark straddles 2 GiB, with 2048 bytes on either side. For 2 GiB + 12345 the end
  // mark starts at 2 GiB + 4345, 2297 bytes after this one stops.
  std::vector<Mark> marks = {{0, 4096}, {2 * gib - 2048, 4096}};
  // Added only if it stops short of the end mark, so the marks never overlap and stay in ascending
  // order, which holds_the_marks relies on.
  if (size > 4 * gib + 2048 + end_mark) marks.push_back({4 * gib - 2048, 4096});
  marks.push_back({size - end_mark, end_mark});
  return marks;
}

// Call this straight after the failure: a later system call, CloseHandle included, may replace the
// error it reads.
std::string error_text(const char *call) { return std::string(call) + " failed with error " + std::to_string(GetLastError()); }

bool write_at(HANDLE file, uint64_t offset, const std::vector<unsigned char> &bytes) {
  // The handle is opened without FILE_FLAG_OVERLAPPED, so the write is still synchronous and only
  // takes its position from here. Offset 4 GiB + 4345 splits into OffsetHigh 1 and Offset 4345.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, &at) && put == bytes.size();
}

// Failure gives an empty vector and a short read a shorter one, so comparing with the expected
// bytes fails in both cases.
std::vector<unsigned char> read_at(const std::string &path, uint64_t offset, size_t len) {
  std::vector<unsigned char> bytes(len);
  // Write sharing is not granted, so this open fails while a handle with write access remains; the
  // write test frees its handle first.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (file == INVALID_HANDLE_VALUE || !ReadFile(file, bytes.data(), static_cast<DWORD>(len), &got, &at)) got = 0;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

// Returns 0 on failure, which no size tested here equals.
uint64_t size_of(const std::string &path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  // Widened before the shift, since shifting a 32-bit DWORD by 32 is undefined. High 1 and low
  // 12345 give 4 GiB + 12345.
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// A sparse file of `size` bytes holding the marks, zero elsewhere; empty
// on success, else why not.
std::string make_sparse(const std::string &path, uint64_t size) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return error_text("CreateFileW");
  DWORD ignored = 0;
  std::string why_not;
  // Marked sparse before it grows, so the gaps need no disk space. From here the first failure is
  // kept in `why_not`, later steps are skipped, and the handle is still closed.
  if (!DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr))
    why_not = error_text("FSCTL_SET_SPARSE");
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the current file pointer, so the pointer has to move first.
  if (why_not.empty() && (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)))
    why_not = error_text("SetEndOfFile");
  for (const Mark &m : marks_for(size))
    if (why_not.empty() && !write_at(file, m.offset, m.bytes())) why_not = error_text("WriteFile");
  CloseHandle(file);
  return why_not;
}

// The first byte from `at` up to `end` that is not zero, or `end`.
uint64_t first_nonzero(const unsigned char *data, uint64_t at, uint64_t end) {
  static const unsigned char zeros[65536] = {};
  // Whole 64 KiB blocks are compared for speed; a block that differs, or a tail shorter than a
  // block, falls to the byte loop. From 4096 to 2 GiB - 2048 that is 32767 blocks and 59392 single
  // bytes.
  for (; at + sizeof zeros <= end; at += sizeof zeros)
    if (std::memcmp(data + at, zeros, sizeof zeros) != 0) break;
  for (; at < end; ++at)
    if (data[at] != 0) return at;
  return end;
}

// Whether the buffer holds the marks and zero everywhere else; says where
// it first does not.
::testing::AssertionResult holds_the_marks(const unsigned char *data, uint64_t size) {
  // First byte not yet checked. The last mark ends exactly at `size`, so no gap is left to check
  // after the loop.
  uint64_t at = 0;
  for (const Mark &m : marks_for(size)) {
    const uint64_t wrong = first_nonzero(data, at, m.offset);
    if (wrong != m.offset) return ::testing::AssertionFailure() << "byte " << wrong << " is not zero";
    if (std::memcmp(data + m.offset, m.bytes().data(), m.len) != 0)
      return ::testing::AssertionFailure() << "the " << m.len << " bytes at " << m.offset << " are not the file's";
    at = m.offset + m.len;
  }
  return ::testing::AssertionSuccess();
}

// Rounds up: a partial last step costs a call, while an exact multiple adds none.
int step_calls(uint64_t size) { return static_cast<int>((size + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE); }

// The first size is too big for a signed 32-bit integer; the second would shrink to 12345 in an
// unsigned one.
const uint64_t sizes[] = {2 * gib + 12345, 4 * gib + 12345};

// The division drops the remainder, and the suffix is fixed text, so a new entry in `sizes` must
// also end in 12345 to be named correctly.
std::string size_name(uint64_t size) { return std::to_string(size / gib) + "_gib_and_12345"; }

}  // namespace

class WindowsLargeRead : public ScratchDir, public ::testing::WithParamInterface<uint64_t> {
 protected:
  // A file system that cannot make the sparse file skips the case instead of failing it.
  void SetUp() override {
    ScratchDir::SetUp();
    const std::string why_not = make_sparse(path("big"), GetParam());
    if (!why_not.empty()) GTEST_SKIP() << "no sparse file of " << GetParam() << " bytes: " << why_not;
  }
};

TEST_P(WindowsLargeRead, open_measures_the_file_exactly_in_every_reading_mode) {
  for (unsigned mode : {0u, 2u, 3u, 5u}) {
    nbio_t *h = nbio_open(path("big").c_str(), mode);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    size_t len = 0;
    // Asked before any read begins, so the length comes from the open alone.
    nbio_get_ptr(h, &len);
    EXPECT_EQ(len, GetParam()) << "mode " << mode;
    nbio_free(h);
  }
}

struct ReadMode {
  unsigned mode;
  bool stepped;
};

TEST_P(WindowsLargeRead, stepped_and_whole_reads_give_the_bytes_at_the_far_end) {
  for (const ReadMode read : {ReadMode{NBIO_MODE_READ, true}, ReadMode{NBIO_MODE_READ_WHOLE, false}}) {
    nbio_t *h = nbio_open(path("big").c_str(), read.mode);
    ASSERT_NE(h, nullptr) << "mode " << read.mode << ": " << open_error();
    nbio_begin_read(h);
    EXPECT_EQ(iterate_to_end(h), read.stepped ? step_calls(GetParam()) : 1) << "mode " << read.mode;
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << read.mode;
    size_t len = 0;
    const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(h, &len));
    ASSERT_NE(data, nullptr) << "mode " << read.mode;
    // Has to stop the test on a mismatch, as the scan below trusts `len` as the extent of the
    // buffer.
    ASSERT_EQ(len, GetParam());
    EXPECT_TRUE(holds_the_marks(data, len)) << "mode " << read.mode;
    nbio_free(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowsLargeRead, ::testing::ValuesIn(sizes),
                         [](const auto &info) { return size_name(info.param); });

struct LargeWrite {
  unsigned mode;
  uint64_t size;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LargeWrite.
void PrintTo(const LargeWrite &w, std::ostream *os) { *os << "mode " << w.mode << ", " << w.size << " bytes"; }

class WindowsLargeWrite : public ScratchDir, public ::testing::WithParamInterface<LargeWrite> {};

TEST_P(WindowsLargeWrite, write_past_2_gib_lands_whole) {
  const LargeWrite w = GetParam();
  nbio_t *h = nbio_open(path("big").c_str(), w.mode);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, w.size);
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, nullptr));
  ASSERT_NE(data, nullptr) << "no buffer of " << w.size << " bytes: error " << nbio_get_error(h);
  // Only the marks are filled in; the bytes between are left as nbio_resize provides them, and the
  // last loop expects zeros there.
  for (const Mark &m : marks_for(w.size)) std::memcpy(data + m.offset, m.bytes().data(), m.len);
  nbio_begin_write(h);
  EXPECT_EQ(iterate_to_end(h), w.mode == NBIO_MODE_WRITE ? step_calls(w.size) : 1);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(nbio_get_progress(h), w.size);
  nbio_free(h);
  EXPECT_EQ(size_of(path("big")), w.size);
  for (const Mark &m : marks_for(w.size))
    EXPECT_EQ(read_at(path("big"), m.offset, m.len), m.bytes()) << "the " << m.len << " bytes at " << m.offset;
  for (uint64_t between : {gib, 3 * gib}) {
    // Skips a probe that would reach the end mark or pass the end of the file: 3 GiB is read only
    // for the 4 GiB size, 1 GiB for both.
    if (between + 4096 < w.size - end_mark) {
      EXPECT_EQ(read_at(path("big"), between, 4096), std::vector<unsigned char>(4096, 0)) << "at " << between;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, WindowsLargeWrite,
                         ::testing::Values(LargeWrite{NBIO_MODE_WRITE, sizes[0]}, LargeWrite{NBIO_MODE_WRITE_WHOLE, sizes[0]},
                                           LargeWrite{NBIO_MODE_WRITE_WHOLE, sizes[1]}),
                         [](const auto &info) { return "mode_" + std::to_string(info.param.mode) + "_" + size_name(info.param.size); });
