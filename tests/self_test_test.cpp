// The self-test program, run as a user would in a fresh directory.
#include "support.hpp"

#include <filesystem>

using namespace nbio_test;

namespace {

// The program prints in text mode: Windows ends its lines with "\r\n".
#ifdef _WIN32
const std::string eol = "\r\n";
#else
const std::string eol = "\n";
#endif

struct Unopenable {
  const char *name;
  // Makes test.bin in `dir` something no mode opens; empty on success,
  // otherwise why the case cannot run here.
  std::string (*make)(const std::string &dir);
};

void PrintTo(const Unopenable &u, std::ostream *os) { *os << u.name; }

std::string dangling_link(const std::string &dir) {
  return make_symlink("/nonexistent/dir/test.bin", dir + "/test.bin");
}
std::string directory(const std::string &dir) {
  std::error_code made;
  std::filesystem::create_directory(fs_path(dir + "/test.bin"), made);
  return made ? "cannot make " + dir + "/test.bin: " + made.message() : "";
}

const Unopenable unopenable[] = {
    {"dangling_link", dangling_link},
    {"directory", directory},
};

}  // namespace

class SelfTest : public ScratchDir {};

TEST_F(SelfTest, prints_nothing_exits_0_and_replaces_a_larger_test_bin) {
  write_file(path("test.bin"), pattern(3000000));
  const ChildResult run = run_program(NBIO_TEST_PROGRAM, dir());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(path("test.bin")), std::vector<unsigned char>(1048576, 0x42));
}

class SelfTestUnopenable : public ScratchDir, public ::testing::WithParamInterface<Unopenable> {};

TEST_P(SelfTestUnopenable, reports_a_test_bin_it_cannot_open_and_still_exits_0) {
  const std::string refused = GetParam().make(dir());
  if (!refused.empty()) GTEST_SKIP() << refused;
  const ChildResult run = run_program(NBIO_TEST_PROGRAM, dir());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "ERROR: cannot open test.bin for writing" + eol + "ERROR: cannot open test.bin for reading" + eol);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelfTestUnopenable, ::testing::ValuesIn(unopenable),
                         [](const auto &info) { return std::string(info.param.name); });
