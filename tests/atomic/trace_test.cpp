// The order of the commit's system calls, watched from outside with strace:
// the file's data is synced before the rename, and the directory after it.
#include "atomic_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>

using namespace nbio_test;

namespace {

ChildResult run_strace(const std::vector<std::string> &args) {
  return run_in_child([&] {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    execvp("strace", argv.data());
    _exit(127);
  });
}

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line matching `pattern`, or -1.
int find(const std::vector<std::string> &lines, const std::string &pattern) {
  const std::regex re(pattern);
  for (size_t i = 0; i < lines.size(); ++i)
    if (std::regex_search(lines[i], re)) return static_cast<int>(i);
  return -1;
}

}  // namespace

class AtomicTrace : public ScratchDir {};

TEST_F(AtomicTrace, file_sync_comes_before_the_rename_and_directory_sync_after_it) {
  const ChildResult probe = run_strace({"strace", "-o", "/dev/null", "true"});
  if (!probe.exited || probe.exit_code != 0)
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace restricted)";

  write_file(path("f"), pattern(10));
  const std::string trace = path("trace");
  const ChildResult run = run_strace({"strace", "-f", "-qq", "-o", trace, "-e",
                                      "trace=openat,fdatasync,fsync,rename,renameat,renameat2", NBIO_SAVE_TOOL,
                                      path("f"), "200000"});
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto lines = lines_of(trace);

  const int dir_open = find(lines, "openat\\(AT_FDCWD, \"" + dir() + "\", [^)]*O_DIRECTORY[^)]*\\) = [0-9]+");
  const int temp_open = find(lines, "openat\\([0-9]+, \"\\.f\\.[0-9a-f]{16}\\.tmp\", [^)]*O_EXCL[^)]*\\) = [0-9]+");
  ASSERT_GE(dir_open, 0) << "no directory open in the trace";
  ASSERT_GE(temp_open, 0) << "no temporary file open in the trace";
  const std::string dir_fd = lines[static_cast<size_t>(dir_open)].substr(lines[static_cast<size_t>(dir_open)].rfind(' ') + 1);
  const std::string temp_fd =
      lines[static_cast<size_t>(temp_open)].substr(lines[static_cast<size_t>(temp_open)].rfind(' ') + 1);

  const int file_sync = find(lines, "(fdatasync|fsync)\\(" + temp_fd + "\\) += 0");
  const int rename = find(lines, "rename(at2?)?\\(" + dir_fd + ", \"\\.f\\.[0-9a-f]{16}\\.tmp\", " + dir_fd +
                                     ", \"f\"(, 0)?\\) = 0");
  const int dir_sync = find(lines, "fsync\\(" + dir_fd + "\\) += 0");
  ASSERT_GE(file_sync, 0) << "the temporary file is never synced";
  ASSERT_GE(rename, 0) << "no rename over the target";
  ASSERT_GE(dir_sync, 0) << "the directory is never synced";
  EXPECT_LT(temp_open, file_sync);
  EXPECT_LT(file_sync, rename);
  EXPECT_LT(rename, dir_sync);
  EXPECT_EQ(read_file(path("f")).size(), 200000u);
}
