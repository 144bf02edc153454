// nbio::load and nbio::save: whole files in one call, stepping to the end.
#include "../support.hpp"
#include "cpp_support.hpp"

using namespace nbio_test;

class LoadSave : public ScratchDir, public ::testing::WithParamInterface<size_t> {};

TEST_P(LoadSave, save_then_load_gives_back_the_bytes) {
  const auto content = pattern(GetParam(), 3);
  EXPECT_FALSE(nbio::save(path("f").c_str(), bytes_of(content)));
  EXPECT_EQ(read_file(path("f")), content);
  std::error_code ec = std::make_error_code(std::errc::interrupted);
  nbio::handle h = nbio::load(path("f").c_str(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(h.busy());
  EXPECT_EQ(h.progress(), GetParam());
  EXPECT_EQ(copy_of(h.buffer()), content);
}

TEST_P(LoadSave, save_replaces_a_longer_file) {
  write_file(path("f"), pattern(GetParam() + 100000));
  const auto content = pattern(GetParam(), 5);
  EXPECT_FALSE(nbio::save(path("f").c_str(), bytes_of(content)));
  EXPECT_EQ(read_file(path("f")), content);
}

TEST_P(LoadSave, save_to_a_full_disk_reports_enospc) {
  SKIP_ON_WINDOWS("/dev/full");
  const auto content = pattern(GetParam());
  const std::error_code ec = nbio::save("/dev/full", bytes_of(content));
  if (GetParam() == 0)
    EXPECT_FALSE(ec) << "nothing to store";
  else
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_space_on_device));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LoadSave, ::testing::Values(0, 1, 65536, 65537, 1048577),
                         [](const auto &info) { return "len_" + std::to_string(info.param); });

TEST(LoadSaveFailure, load_of_a_missing_file_gives_an_empty_owner_and_enoent) {
  std::error_code ec;
  nbio::handle h = nbio::load("/nonexistent/nbio/f", ec);
  EXPECT_FALSE(h);
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(LoadSaveFailure, save_into_a_missing_directory_gives_enoent) {
  const auto content = pattern(10);
  EXPECT_EQ(nbio::save("/nonexistent/nbio/f", bytes_of(content)),
            std::make_error_code(std::errc::no_such_file_or_directory));
}
