// What a failed open reports on Windows: each row provokes one Windows error
// end to end and names it; the open must fail in every mode the row lists
// with the errno the error stands for, and touch nothing.

#include "../atomic/atomic_support.hpp"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace nbio_test;

namespace {

// What a row set up for one open: the name to open and what to undo after.
struct Prepared {
  explicit Prepared(std::string name, std::string kept = {}) : open_as(std::move(name)), file(std::move(kept)) {}
  std::string open_as;
  std::string file;           // a file whose bytes the open must leave as they are, if any
  std::vector<HANDLE> held;   // handles to close afterwards
  bool read_only = false;     // `file` has the read-only attribute, to clear afterwards
  // Why the system lets this file be opened for writing after all, if it does.
  std::string not_enforced;
};

struct ErrorRow {
  const char *name;
  const char *provokes;  // the Windows error behind the errno
  Prepared (*prepare)(const std::string &dir);
  std::vector<unsigned> modes;
  int error;
};

void PrintTo(const ErrorRow &r, std::ostream *os) { *os << r.name; }

const std::vector<unsigned> all_modes = {0, 1, 2, 3, 4, 5, 6};
const std::vector<unsigned> existing_file_modes = {0, 2, 3, 5};
const std::vector<unsigned> writing_modes = {1, 2, 4, 5, 6};
const std::vector<unsigned> plain_modes = {0, 1, 2, 3, 4, 5};
const std::vector<unsigned> creating_modes = {1, 4, 6};

Prepared with_file(const std::string &dir) {
  write_file(dir + "/f", pattern(10));
  return Prepared(dir + "/f", dir + "/f");
}

Prepared missing_file(const std::string &dir) { return Prepared(dir + "/absent"); }
Prepared missing_directory(const std::string &dir) { return Prepared(dir + "/nodir/f"); }

Prepared directory(const std::string &dir) {
  std::filesystem::create_directory(dir + "/d");
  return Prepared(dir + "/d");
}

// Wine keeps the attribute as missing write permission bits, which root
// writes through; mode 6 asks for the attribute itself.
Prepared read_only_file(const std::string &dir) {
  Prepared s = with_file(dir);
  s.read_only = SetFileAttributesW(widen(s.file).c_str(), FILE_ATTRIBUTE_READONLY);
  const HANDLE probe = CreateFileW(widen(s.file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    s.not_enforced = "this process opens a read-only file for writing (Wine run as root does)";
    CloseHandle(probe);
  }
  return s;
}

// Another handle, opened with share mode 0: nobody else may open the file
// for anything but its attributes while it is held.
Prepared held_without_sharing(const std::string &dir) {
  Prepared s = with_file(dir);
  s.held.push_back(CreateFileW(widen(s.file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return s;
}

// A character Windows refuses in a name: ERROR_INVALID_NAME, which the C
// runtime's _wopen reports as EINVAL too.
Prepared invalid_character(const std::string &dir) { return Prepared(dir + "/a<b"); }

// A name that ends in a separator, where no directory has it.
Prepared missing_name_with_separator(const std::string &dir) { return Prepared(dir + "/absent/"); }
Prepared file_name_with_separator(const std::string &dir) {
  Prepared s = with_file(dir);
  s.open_as += "/";
  return s;
}

// A console, which a process started without one (as by CTest) cannot even
// open: CreateFileW says ERROR_INVALID_HANDLE.
Prepared console(const std::string &) { return Prepared("CONIN$"); }

// Longer than any path Windows takes, even with the \\?\ prefix.
Prepared over_long_path(const std::string &dir) { return Prepared(dir + "/" + std::string(40000, 'a')); }

Prepared invalid_utf8(const std::string &dir) { return Prepared(dir + "/\xff\xfe"); }

Prepared nul_device(const std::string &) { return Prepared("NUL"); }

// A named pipe with an instance waiting for this open.
Prepared named_pipe(const std::string &) {
  const std::string name = "\\\\.\\pipe\\nbio-errors-" + std::to_string(GetCurrentProcessId());
  Prepared s(name);
  s.held.push_back(CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  return s;
}

// A named pipe whose only instance a client of this process has taken.
Prepared busy_named_pipe(const std::string &) {
  const std::string name = "\\\\.\\pipe\\nbio-busy-" + std::to_string(GetCurrentProcessId());
  Prepared s(name);
  s.held.push_back(CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  s.held.push_back(CreateFileW(widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return s;
}

const ErrorRow rows[] = {
    {"missing_file", "ERROR_FILE_NOT_FOUND", missing_file, existing_file_modes, ENOENT},
    {"missing_directory", "ERROR_PATH_NOT_FOUND", missing_directory, all_modes, ENOENT},
    {"directory", "ERROR_ACCESS_DENIED on a directory", directory, all_modes, EISDIR},
    {"read_only_file_in_a_writing_mode", "ERROR_ACCESS_DENIED (FILE_ATTRIBUTE_READONLY)", read_only_file,
     writing_modes, EACCES},
    {"file_held_open_with_share_mode_0", "ERROR_SHARING_VIOLATION", held_without_sharing, plain_modes, EBUSY},
    {"invalid_character_in_the_name", "ERROR_INVALID_NAME", invalid_character, all_modes, EINVAL},
    {"over_long_path", "ERROR_FILENAME_EXCED_RANGE", over_long_path, all_modes, ENAMETOOLONG},
    {"invalid_utf8", "ERROR_NO_UNICODE_TRANSLATION", invalid_utf8, all_modes, EILSEQ},
    {"nul_device", "FILE_TYPE_CHAR, not a disk file", nul_device, all_modes, ESPIPE},
    {"named_pipe", "FILE_TYPE_PIPE, not a disk file", named_pipe, all_modes, ESPIPE},
    {"named_pipe_with_every_instance_taken", "ERROR_PIPE_BUSY", busy_named_pipe, all_modes, ESPIPE},
    {"console_without_a_console", "ERROR_INVALID_HANDLE on CONIN$, or FILE_TYPE_CHAR", console, all_modes, ESPIPE},
    {"missing_name_with_a_separator_in_a_mode_that_opens_an_existing_file", "ERROR_FILE_NOT_FOUND",
     missing_name_with_separator, existing_file_modes, ENOENT},
    {"missing_name_with_a_separator_in_a_creating_mode", "ERROR_INVALID_NAME for a name only a directory can have",
     missing_name_with_separator, creating_modes, EISDIR},
    {"file_name_with_a_separator", "ERROR_INVALID_NAME: a path through a file", file_name_with_separator, all_modes,
     ENOENT},
};

}  // namespace

class WindowsOpenError : public ScratchDir, public ::testing::WithParamInterface<ErrorRow> {};

TEST_P(WindowsOpenError, open_fails_with_the_errno_of_the_windows_error_and_touches_nothing) {
  const ErrorRow &row = GetParam();
  for (unsigned mode : row.modes) {
    const Prepared setup = row.prepare(dir());
    for (HANDLE h : setup.held) ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot set up " << row.name << ": error " << GetLastError();
    if (!setup.not_enforced.empty() && mode != NBIO_MODE_WRITE_ATOMIC) {
      std::printf("mode %u left out: %s\n", mode, setup.not_enforced.c_str());
      SetFileAttributesW(widen(setup.file).c_str(), FILE_ATTRIBUTE_NORMAL);
      continue;
    }
    const auto before = entries(dir());
    errno = 0;
    nbio_t *h = nbio_open(setup.open_as.c_str(), mode);
    const int error = errno;
    EXPECT_EQ(h, nullptr) << "mode " << mode << " opened " << setup.open_as;
    EXPECT_EQ(error, row.error) << "mode " << mode << ", " << row.provokes << ": errno " << error << " ("
                                << std::strerror(error) << ")";
    nbio_free(h);
    for (HANDLE held : setup.held) CloseHandle(held);
    if (setup.read_only) SetFileAttributesW(widen(setup.file).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(entries(dir()), before) << "mode " << mode;
    if (!setup.file.empty()) {
      EXPECT_EQ(read_file(setup.file), pattern(10)) << "mode " << mode << " changed the file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsOpenError, ::testing::ValuesIn(rows),
                         [](const auto &info) { return std::string(info.param.name); });

class WindowsReadOnly : public ScratchDir {};

// The attribute that refuses the writing modes leaves the reading ones be.
TEST_F(WindowsReadOnly, read_only_file_opens_in_the_reading_modes) {
  const Prepared setup = read_only_file(dir());
  ASSERT_TRUE(setup.read_only) << "error " << GetLastError();
  for (unsigned mode : {0u, 3u}) {
    nbio_t *h = nbio_open(setup.file.c_str(), mode);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    nbio_begin_read(h);
    EXPECT_TRUE(calls_are(iterate_to_end(h), 1)) << "mode " << mode;
    EXPECT_EQ(buffer_of(h), pattern(10)) << "mode " << mode;
    nbio_free(h);
  }
  SetFileAttributesW(widen(setup.file).c_str(), FILE_ATTRIBUTE_NORMAL);
}
