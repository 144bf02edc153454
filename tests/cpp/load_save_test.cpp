// nbio::load, nbio::save and nbio::save_truncating: whole files in one
// call, stepping to the end.
#include "../support.hpp"
#include "cpp_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

using namespace nbio_test;

namespace {

struct Saver {
  const char *name;
  std::error_code (*save)(const char *, std::span<const std::byte>, nbio::backend);
  bool replaces;  // writes a new file in the old one's place (mode 6)
};

void PrintTo(const Saver &s, std::ostream *os) { *os << s.name; }

const Saver savers[] = {
    {"save", nbio::save, true},
    {"save_truncating", nbio::save_truncating, false},
};

std::string names_in(const std::string &dir) {
  std::string names;
  for (const auto &entry : std::filesystem::directory_iterator(fs_path(dir)))
    names += " " + entry.path().filename().string();
  return names;
}

}  // namespace

class LoadSave : public ScratchDir, public ::testing::WithParamInterface<std::tuple<Saver, size_t>> {
 protected:
  const Saver &saver() const { return std::get<0>(GetParam()); }
  size_t len() const { return std::get<1>(GetParam()); }
};

TEST_P(LoadSave, save_then_load_gives_back_the_bytes) {
  const auto content = pattern(len(), 3);
  EXPECT_FALSE(saver().save(path("f").c_str(), bytes_of(content), nbio::backend::async));
  EXPECT_EQ(read_file(path("f")), content);
  for (nbio::backend on : {nbio::backend::async, nbio::backend::stream}) {
    std::error_code ec = std::make_error_code(std::errc::interrupted);
    const nbio::bytes got = nbio::load(path("f").c_str(), ec, on);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(got.data(), nullptr) << "an empty file's buffer is a block too";
    EXPECT_EQ(copy_of(got.span()), content);
  }
}

TEST_P(LoadSave, save_replaces_a_longer_file) {
  write_file(path("f"), pattern(len() + 100000));
  const auto content = pattern(len(), 5);
  EXPECT_FALSE(saver().save(path("f").c_str(), bytes_of(content), nbio::backend::async));
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(names_in(dir()), " f") << "left in " << dir();
}

INSTANTIATE_TEST_SUITE_P(Lengths, LoadSave,
                         ::testing::Combine(::testing::ValuesIn(savers),
                                            ::testing::Values(0, 1, 65536, 65537, 1048577)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_len_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A crash-safe save refuses a device at open; a truncating one writes it.
class TruncatingSave : public ScratchDir, public ::testing::WithParamInterface<size_t> {};

TEST_P(TruncatingSave, to_a_full_disk_reports_enospc) {
  SKIP_ON_WINDOWS("/dev/full");
  const auto content = pattern(GetParam());
  const std::error_code ec = nbio::save_truncating("/dev/full", bytes_of(content));
  if (GetParam() == 0)
    EXPECT_FALSE(ec) << "nothing to store";
  else
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_space_on_device));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TruncatingSave, ::testing::Values(0, 1, 65536, 65537, 1048577),
                         [](const auto &info) { return "len_" + std::to_string(info.param); });

class Save : public ScratchDir, public ::testing::WithParamInterface<Saver> {};

// The file size limit fails the data steps after the open: the crash-safe
// save leaves the old file whole and nothing beside it; the truncating one
// has already cut it.
TEST_P(Save, past_the_file_size_limit_keeps_the_old_file_only_when_crash_safe) {
  SKIP_ON_WINDOWS("file size limit");
  const auto old_content = pattern(500, 1);
  write_file(path("f"), old_content);
  limit_file_size(100000);
  const std::error_code ec = GetParam().save(path("f").c_str(), bytes_of(pattern(200000, 2)), nbio::backend::async);
  limit_file_size(no_file_size_limit);
  EXPECT_EQ(ec, std::make_error_code(std::errc::file_too_large)) << ec.message();
  if (GetParam().replaces) {
    EXPECT_EQ(read_file(path("f")), old_content) << "the old file is not whole";
    EXPECT_EQ(names_in(dir()), " f") << "left in " << dir();
  } else {
    EXPECT_NE(read_file(path("f")), old_content) << "a truncating save has already cut the file";
  }
}

// A hard link names the same file as the path: the crash-safe save puts a
// new file under the path and the link keeps the old one; the truncating
// save writes the one file both name.
TEST_P(Save, over_a_hard_link_breaks_it_only_when_crash_safe) {
  const auto old_content = pattern(500, 3);
  const auto new_content = pattern(70000, 4);
  write_file(path("f"), old_content);
  std::error_code link_error;
  std::filesystem::create_hard_link(fs_path(path("f")), fs_path(path("link")), link_error);
  if (link_error) GTEST_SKIP() << "cannot make a hard link here: " << link_error.message();
  EXPECT_FALSE(GetParam().save(path("f").c_str(), bytes_of(new_content), nbio::backend::async));
  EXPECT_EQ(read_file(path("f")), new_content);
  EXPECT_EQ(read_file(path("link")), GetParam().replaces ? old_content : new_content)
      << (GetParam().replaces ? "the link still names the old file" : "the link names the file written");
}

TEST_P(Save, into_a_missing_directory_gives_enoent) {
  EXPECT_EQ(GetParam().save("/nonexistent/nbio/f", bytes_of(pattern(10)), nbio::backend::async),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

INSTANTIATE_TEST_SUITE_P(Savers, Save, ::testing::ValuesIn(savers),
                         [](const auto &info) { return std::string(info.param.name); });

#ifndef _WIN32
// Where no temporary file can be made beside it, a writable file is still
// refused by the crash-safe save, whole, and written by the truncating one.
class SaveUnwritable : public ScratchDir {};

TEST_F(SaveUnwritable, directory_keeps_the_old_file_and_the_truncating_save_writes_it) {
  const auto old_content = pattern(500, 5);
  write_file(path("f"), old_content);
  ASSERT_EQ(chmod(path("f").c_str(), 0666), 0) << "errno " << errno;
  ASSERT_EQ(chmod(dir().c_str(), 0555), 0) << "errno " << errno;
  const ChildResult child = run_in_child([&] {
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(77);
    if (access(dir().c_str(), W_OK) == 0) _exit(77);
    const auto content = pattern(1000, 6);
    if (nbio::save(path("f").c_str(), bytes_of(content)) != std::make_error_code(std::errc::permission_denied))
      _exit(1);
    if (read_file(path("f")) != old_content) _exit(2);
    if (nbio::save_truncating(path("f").c_str(), bytes_of(content))) _exit(3);
    _exit(read_file(path("f")) == content ? 0 : 4);
  });
  chmod(dir().c_str(), 0700);
  if (child.exit_code == 77) GTEST_SKIP() << "no user for whom the directory is read-only";
  EXPECT_EQ(child.exit_code, 0) << "1: save not refused with EACCES; 2: the old file changed; "
                                   "3, 4: the truncating save failed";
  EXPECT_EQ(names_in(dir()), " f") << "left in " << dir();
}
#endif

TEST(LoadFailure, load_of_a_missing_file_gives_empty_bytes_and_enoent) {
  std::error_code ec;
  const nbio::bytes got = nbio::load("/nonexistent/nbio/f", ec);
  EXPECT_EQ(got.data(), nullptr);
  EXPECT_EQ(got.size(), 0u);
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}
