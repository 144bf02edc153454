// Opening: lengths at open, truncation, missing files, unknown modes, files
// that cannot be measured, the descriptor's flags.
#include "support.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace nbio_test;

namespace {

#ifdef _WIN32
// The C runtime gives each new descriptor the lowest free number: the one
// a probe got and gave back is the one the next open takes.
int next_descriptor() {
  const int probe = _open("NUL", _O_RDONLY);
  if (probe >= 0) _close(probe);
  return probe;
}

// Whether `handle` is open on the file `path` names: same volume, same
// file index.
bool is_handle_of(HANDLE handle, const std::string &path) {
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  const HANDLE probe = CreateFileW(fs_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(handle, &held) && GetFileInformationByHandle(probe, &named) &&
                    held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                    held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(probe);
  return same;
}

// The one entry of `dir` other than `except`: a save's temporary file.
std::string other_entry(const std::string &dir, const std::string &except) {
  std::string found;
  for (const auto &entry : std::filesystem::directory_iterator(fs_path(dir)))
    if (entry.path().filename() != fs_path(except)) found = dir + "/" + entry.path().filename().string();
  return found;
}
#endif

}  // namespace

class Open : public ScratchDir {};

TEST_F(Open, missing_file_fails_in_every_reading_mode_with_enoent) {
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    errno = 0;
    EXPECT_EQ(nbio_open(path("missing").c_str(), mode), nullptr) << "mode " << mode;
    EXPECT_EQ(errno, ENOENT) << "mode " << mode;
    EXPECT_FALSE(file_exists(path("missing")));
  }
}

TEST_F(Open, reading_modes_report_the_file_length_and_withhold_the_buffer) {
  write_file(path("f"), pattern(70000));
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    size_t len = 0;
    EXPECT_EQ(nbio_get_ptr(h, &len), nullptr) << "mode " << mode;
    EXPECT_EQ(len, 70000u);
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
  }
}

TEST_F(Open, empty_file_opens_in_every_reading_mode_and_reads_in_one_call) {
  write_file(path("f"), {});
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    size_t len = 99;
    nbio_get_ptr(h, &len);
    EXPECT_EQ(len, 0u) << "mode " << mode;
    nbio_begin_read(h);
    EXPECT_TRUE(calls_are(iterate_to_end(h), 1)) << "mode " << mode;
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode;
    nbio_free(h);
  }
}

// procfs reports size 0 for files that hold bytes; loading them as empty
// would pass a failure off as success. pagemap answers a one-byte read with
// EINVAL (it gives whole 8-byte records only): the cause is the file's kind,
// not the mode, so it is ESPIPE too.
TEST(OpenSpecial, file_of_size_zero_that_yields_bytes_is_refused_with_espipe) {
  SKIP_ON_WINDOWS("procfs");
  struct Case {
    const char *file;
    std::vector<unsigned> modes;
  };
  const Case cases[] = {
      {"/proc/self/comm",
       {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}},
      {"/proc/cpuinfo", {NBIO_MODE_READ, NBIO_MODE_READ_WHOLE}},
      {"/proc/self/pagemap", {NBIO_MODE_READ, NBIO_MODE_READ_WHOLE}},
  };
  const auto comm = read_file("/proc/self/comm");
  for (const Case &c : cases) {
    for (unsigned mode : c.modes) {
      errno = 0;
      nbio_t *h = nbio_open(c.file, mode);
      EXPECT_EQ(h, nullptr) << c.file << " mode " << mode;
      EXPECT_EQ(errno, ESPIPE) << c.file << " mode " << mode << ": " << std::strerror(errno);
      nbio_free(h);
    }
  }
  EXPECT_EQ(read_file("/proc/self/comm"), comm) << "the refusal touched the file";
}

#ifdef _WIN32
// An inheritable handle would leak the file to every program the caller
// starts that inherits handles.
TEST_F(Open, handle_is_not_inheritable_in_every_mode) {
  write_file(path("f"), pattern(100));
  for (unsigned mode = 0; mode <= NBIO_MODE_WRITE_ATOMIC; ++mode) {
    const int fd = next_descriptor();
    ASSERT_GE(fd, 0) << "cannot open NUL to learn the next descriptor";
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    const std::string file = mode == NBIO_MODE_WRITE_ATOMIC ? other_entry(dir(), "f") : path("f");
    ASSERT_TRUE(is_handle_of(handle, file)) << "descriptor " << fd << " is not on " << file << ", mode " << mode;
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags)) << "Windows error " << GetLastError() << ", mode " << mode;
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT) << "mode " << mode;
    nbio_free(h);
  }
}

// Windows has no ring: an async handle runs on the worker engine, in every
// mode, and moves exactly the bytes the streams would.
TEST_F(Open, async_flag_is_accepted_in_every_mode_and_runs_on_the_workers) {
  const auto content = pattern(3 * 1048576 + 1);
  write_file(path("f"), content);
  for (unsigned mode = 0; mode <= NBIO_MODE_WRITE_ATOMIC; ++mode) {
    nbio_t *h = nbio_open(path("f").c_str(), mode | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error() << "mode " << mode;
    EXPECT_TRUE(nbio_is_async(h)) << "mode " << mode;
    const bool reads = mode == NBIO_MODE_READ || mode == NBIO_MODE_READ_WRITE || mode == NBIO_MODE_READ_WHOLE ||
                       mode == NBIO_MODE_READ_WRITE_ALT;
    if (reads) {
      nbio_begin_read(h);
    } else {
      nbio_resize(h, content.size());
      std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
      nbio_begin_write(h);
    }
    EXPECT_GT(iterate_to_end(h), 0) << "still busy, mode " << mode;
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode;
    EXPECT_EQ(buffer_of(h), content) << "mode " << mode;
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content) << "mode " << mode;
  }
}
#else
// A descriptor left open across exec would leak the file to every program
// the caller starts; a device's left non-blocking would make its steps fail
// with EAGAIN. A regular file's keeps the O_NONBLOCK of its open, which no
// read or write of it heeds but an io_uring request's: the engines' cold
// loads and every save pin that those never fail so.
TEST_F(Open, descriptor_is_close_on_exec_and_a_devices_blocking_in_every_mode) {
  write_file(path("f"), pattern(100));
  for (const std::string &name : {path("f"), std::string("/dev/zero")}) {
    const bool device = name == "/dev/zero";
    for (unsigned mode = 0; mode <= NBIO_MODE_READ_WRITE_ALT; ++mode) {
      nbio_t *h = nbio_open(name.c_str(), mode);
      ASSERT_NE(h, nullptr) << open_error() << name << ", mode " << mode;
      const std::vector<int> fds = descriptors_of(name);
      ASSERT_EQ(fds.size(), 1u) << name << ", mode " << mode;
      const int fd = fds[0];
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << name << ", mode " << mode;
      if (device) {
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << name << ", mode " << mode;
      }
      nbio_free(h);
    }
  }
}
#endif

TEST_F(Open, truncating_modes_empty_the_file_at_once_and_give_length_zero) {
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE}) {
    write_file(path("f"), pattern(5000));
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    ASSERT_NE(h, nullptr) << open_error();
    EXPECT_EQ(read_file(path("f")).size(), 0u) << "mode " << mode;
    size_t len = 99;
    nbio_get_ptr(h, &len);
    EXPECT_EQ(len, 0u);
    nbio_free(h);
  }
}

TEST_F(Open, writing_mode_creates_a_missing_file) {
  nbio_t *h = nbio_open(path("new").c_str(), NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_TRUE(file_exists(path("new")));
  nbio_free(h);
}

TEST_F(Open, unknown_mode_fails_with_einval_and_touches_no_file) {
  write_file(path("f"), pattern(10));
  for (unsigned mode : {7u, 8u, 255u, UINT_MAX}) {
    errno = 0;
    EXPECT_EQ(nbio_open(path("new").c_str(), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(file_exists(path("new")));
    EXPECT_EQ(nbio_open(path("f").c_str(), mode), nullptr);
    EXPECT_EQ(read_file(path("f")), pattern(10));
  }
}

TEST_F(Open, failure_keeps_the_errno_of_the_failing_call) {
  errno = 0;
  EXPECT_EQ(nbio_open(dir().c_str(), NBIO_MODE_WRITE), nullptr);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(nbio_open(path("missing/f").c_str(), NBIO_MODE_WRITE), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenSpecial, null_filename_fails_with_einval) {
  errno = 0;
  EXPECT_EQ(nbio_open(nullptr, NBIO_MODE_READ), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A device that cannot seek has no length to measure; /dev/ptmx is one that
// anyone may open (each open makes a new pseudo-terminal). Windows measures
// only disk files, and NUL is a device anyone may open.
TEST(OpenSpecial, unseekable_device_fails_the_reading_modes_with_the_seek_error) {
#ifdef _WIN32
  const char *device = "NUL";
#else
  const char *device = "/dev/ptmx";
#endif
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE_ALT}) {
    errno = 0;
    EXPECT_EQ(nbio_open(device, mode), nullptr) << "mode " << mode;
    EXPECT_EQ(errno, ESPIPE) << "mode " << mode << ": " << std::strerror(errno);
  }
}
