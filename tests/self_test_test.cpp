// The self-test program, run as a user would in a fresh directory.
#include "support.hpp"

#include <unistd.h>

using namespace nbio_test;

class SelfTest : public ScratchDir {};

TEST_F(SelfTest, prints_nothing_exits_0_and_replaces_a_larger_test_bin) {
  write_file(path("test.bin"), pattern(3000000));
  const ChildResult run = run_program(NBIO_TEST_PROGRAM, dir());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(path("test.bin")), std::vector<unsigned char>(1048576, 0x42));
}

TEST_F(SelfTest, reports_a_test_bin_it_cannot_open_and_still_exits_0) {
  ASSERT_EQ(symlink("/nonexistent/dir/test.bin", path("test.bin").c_str()), 0);
  const ChildResult run = run_program(NBIO_TEST_PROGRAM, dir());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "ERROR: cannot open test.bin for writing\nERROR: cannot open test.bin for reading\n");
}
