// Names are UTF-8 on Windows too: every mode reaches the file whose wide
// name the UTF-8 spells, beyond the ANSI code page as well, and mode 6
// names its temporary files, and finds the stale ones, from the same name.

#include "../atomic/atomic_support.hpp"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

struct Name {
  const char *label;
  const char *utf8;
  const wchar_t *wide;  // what the UTF-8 spells, written independently of it
};

void PrintTo(const Name &n, std::ostream *os) { *os << n.label; }

const Name names[] = {
    {"latin", "gr\xc3\xb6\xc3\x9f" "e.bin", L"gr\u00f6\u00dfe.bin"},
    {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", L"\u65e5\u672c\u8a9e.bin"},
    {"beyond_the_basic_plane", "smile \xf0\x9f\x98\x80.bin", L"smile \U0001F600.bin"},
};

std::wstring dir_wide(const std::string &dir) { return widen(dir) + L"\\"; }

std::vector<unsigned char> read_wide(const std::wstring &path) {
  std::vector<unsigned char> bytes;
  if (FILE *f = _wfopen(path.c_str(), L"rb")) {
    unsigned char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
  }
  return bytes;
}

// The wide names in `dir`, as the system lists them.
std::vector<std::wstring> wide_entries(const std::string &dir) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((dir_wide(dir) + L"*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") found.push_back(name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return found;
}

}  // namespace

class WindowsUtf8Name : public ScratchDir, public ::testing::WithParamInterface<Name> {};

TEST_P(WindowsUtf8Name, every_mode_reaches_the_file_the_utf8_name_spells) {
  const Name &name = GetParam();
  const std::string file = path(name.utf8);
  const std::wstring wide = dir_wide(dir()) + name.wide;

  nbio_t *h = open_with_content(file, NBIO_MODE_WRITE, pattern(1000));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 1));
  nbio_free(h);
  EXPECT_EQ(wide_entries(dir()), std::vector<std::wstring>{name.wide});
  EXPECT_EQ(read_wide(wide), pattern(1000));

  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WHOLE}) {
    h = nbio_open(file.c_str(), mode);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    nbio_begin_read(h);
    EXPECT_TRUE(calls_are(iterate_to_end(h), 1)) << "mode " << mode;
    EXPECT_EQ(buffer_of(h), pattern(1000)) << "mode " << mode;
    nbio_free(h);
  }

  // A save that died left this; the next open of the same name removes it.
  const std::wstring stale = dir_wide(dir()) + L"." + name.wide + L".0123456789abcdef.tmp";
  FILE *left = _wfopen(stale.c_str(), L"wb");
  ASSERT_NE(left, nullptr);
  std::fclose(left);
  h = open_atomic_filled(file, pattern(2000, 1));
  ASSERT_NE(h, nullptr) << open_error();
  const auto during = wide_entries(dir());
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(2000)));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  ASSERT_EQ(during.size(), 2u) << "the stale temporary file stayed, or the save made none";
  const std::wstring temp = during[0] == name.wide ? during[1] : during[0];
  EXPECT_EQ(temp.rfind(L"." + std::wstring(name.wide) + L".", 0), 0u) << "the temporary file is not named from the target";
  EXPECT_NE(temp, stale.substr(stale.rfind(L'\\') + 1)) << "the stale temporary file was kept";
  EXPECT_EQ(read_wide(wide), pattern(2000, 1));
  EXPECT_EQ(wide_entries(dir()), std::vector<std::wstring>{name.wide});
}

INSTANTIATE_TEST_SUITE_P(Names, WindowsUtf8Name, ::testing::ValuesIn(names),
                         [](const auto &info) { return std::string(info.param.label); });
