// Links on the way to a mode-6 target on Windows: a directory symbolic link
// or a junction in the path, or a file link into another directory. The
// save makes its temporary file beside the file the path leads to,
// replaces that file, and leaves every link a link.

#include "../atomic/atomic_support.hpp"

#include <windows.h>

#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

// A junction at `at` (a new directory) to the absolute directory `to`; on
// failure, why.
std::string make_junction(const std::string &at, const std::string &to) {
  if (!CreateDirectoryW(widen(at).c_str(), nullptr)) return "CreateDirectoryW failed with error " + std::to_string(GetLastError());
  const std::wstring target = L"\\??\\" + std::filesystem::absolute(widen(to)).wstring();
  const size_t bytes = target.size() * sizeof(wchar_t);
  // The mount-point form of REPARSE_DATA_BUFFER, which only the driver
  // headers declare: tag, data length, reserved, then four offsets and
  // lengths and the substitute name followed by an empty print name.
  std::vector<unsigned char> buffer(8 + 8 + bytes + 2 * sizeof(wchar_t));
  const auto put16 = [&](size_t at_byte, size_t value) {
    buffer[at_byte] = static_cast<unsigned char>(value);
    buffer[at_byte + 1] = static_cast<unsigned char>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, buffer.size() - 8);
  put16(8, 0);
  put16(10, bytes);
  put16(12, bytes + sizeof(wchar_t));
  put16(14, 0);
  std::memcpy(buffer.data() + 16, target.data(), bytes);
  HANDLE dir = CreateFileW(widen(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return "cannot open the junction's directory: error " + std::to_string(GetLastError());
  DWORD ignored = 0;
  const bool made = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &ignored, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(dir);
  if (!made) return "FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(error) + " (Wine 8 has no junctions)";
  return {};
}

struct Way {
  const char *name;
  std::string (*make)(const std::string &dir);  // makes the link; why not, or empty
  const char *link;                             // the link itself
  const char *open_as;
};

void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

std::string directory_link(const std::string &dir) { return make_directory_symlink("real", dir + "/dl"); }
std::string junction(const std::string &dir) { return make_junction(dir + "/j", dir + "/real"); }
std::string file_link(const std::string &dir) { return make_symlink(dir + "/real/f", dir + "/l"); }

const Way ways[] = {
    {"directory_symbolic_link_in_the_path", directory_link, "dl", "dl/f"},
    {"junction_in_the_path", junction, "j", "j/f"},
    {"file_link_into_another_directory", file_link, "l", "l"},
};

}  // namespace

class WindowsLinkedTarget : public ScratchDir, public ::testing::WithParamInterface<Way> {};

TEST_P(WindowsLinkedTarget, save_replaces_the_file_the_path_leads_to_and_keeps_the_link) {
  const Way &way = GetParam();
  ASSERT_TRUE(std::filesystem::create_directory(path("real")));
  write_file(path("real/f"), pattern(500, 1));
  const std::string why_not = way.make(dir());
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  const auto content = pattern(70000, 2);
  nbio_t *h = open_atomic_filled(path(way.open_as), content);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_EQ(entries(path("real")).size(), 2u) << "the temporary file is not beside the file the path leads to";
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{way.link, "real"}));
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size())));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);

  EXPECT_EQ(read_file(path("real/f")), content);
  EXPECT_TRUE(is_plain_file(path("real/f")));
  EXPECT_TRUE(is_symlink(path(way.link))) << way.link << " is no longer a link";
  EXPECT_EQ(entries(path("real")), std::vector<std::string>{"f"});
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{way.link, "real"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowsLinkedTarget, ::testing::ValuesIn(ways),
                         [](const auto &info) { return std::string(info.param.name); });
