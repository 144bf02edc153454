// The order of the commit's system calls, watched from outside with strace:
// the file's data and bits are synced before the rename, and the directory
// after it.

#include "atomic_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>

using namespace nbio_test;

namespace {

ChildResult run_strace(const std::vector<std::string> &args) {
  return run_in_child([&] {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // LeakSanitizer cannot run under ptrace; the saving program is traced.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    execvp("strace", argv.data());
    _exit(127);
  });
}

struct Call {
  std::string text;    // the call with its arguments
  std::string result;  // what follows the last "= "
};

// The trace, one call a line: `name(args) = result`, the result padded.
std::vector<Call> calls_in(const std::string &path) {
  std::ifstream in(path);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.rfind("= ");
    if (eq == std::string::npos) continue;
    const size_t end = line.find_last_not_of(' ', eq - 1);
    calls.push_back({line.substr(0, end + 1), line.substr(eq + 2)});
  }
  return calls;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The index of the first call that `matches`, or -1.
template <typename Match>
int find(const std::vector<Call> &calls, Match matches) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (matches(calls[i])) return static_cast<int>(i);
  return -1;
}

struct Traced {
  const char *name;
  bool replacing;          // the target exists, so the file is given its bits
  const char *file_syncs;  // the calls that may sync the temporary file
};

void PrintTo(const Traced &t, std::ostream *os) { *os << t.name; }

// fdatasync need not make a change of mode durable, so a replacement, whose
// file was given the target's bits, must be synced with fsync; a new file
// has its final bits from its creation.
const Traced traced[] = {
    {"replacing", true, "fsync"},
    {"new_file", false, "fdatasync fsync"},
};

}  // namespace

class AtomicTrace : public ScratchDir, public ::testing::WithParamInterface<Traced> {};

TEST_P(AtomicTrace, file_sync_comes_after_the_bits_and_before_the_rename_and_directory_sync_after_it) {
  const ChildResult probe = run_strace({"strace", "-o", "/dev/null", "true"});
  if (!probe.exited || probe.exit_code != 0)
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace restricted)";

  if (GetParam().replacing) {
    write_file(path("f"), pattern(10));
    ASSERT_EQ(chmod(path("f").c_str(), 0600), 0) << "errno " << errno;
  }
  const std::string trace = path("trace");
  const ChildResult run = run_strace({"strace", "-qq", "-o", trace, "-e",
                                      "trace=openat,fchmod,fdatasync,fsync,rename,renameat,renameat2",
                                      NBIO_SAVE_TOOL, path("f"), "200000"});
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const auto calls = calls_in(trace);

  const int dir_open = find(calls, [&](const Call &c) {
    return starts_with(c.text, "openat(AT_FDCWD, \"" + dir() + "\", ") && contains(c.text, "O_DIRECTORY");
  });
  ASSERT_GE(dir_open, 0) << "no directory open in the trace";
  const std::string dir_fd = calls[static_cast<size_t>(dir_open)].result;
  const int temp_open = find(calls, [&](const Call &c) {
    return starts_with(c.text, "openat(" + dir_fd + ", \".f.") && contains(c.text, "O_EXCL");
  });
  ASSERT_GE(temp_open, 0) << "no temporary file open in the trace";
  const std::string temp_fd = calls[static_cast<size_t>(temp_open)].result;
  const std::string &open_text = calls[static_cast<size_t>(temp_open)].text;
  const size_t quote = open_text.find('"');
  const std::string temp_quoted = open_text.substr(quote, open_text.find('"', quote + 1) - quote + 1);

  const int chmod_call = find(calls, [&](const Call &c) { return starts_with(c.text, "fchmod(" + temp_fd + ", "); });
  const int any_file_sync = find(calls, [&](const Call &c) {
    return c.text == "fdatasync(" + temp_fd + ")" || c.text == "fsync(" + temp_fd + ")";
  });
  const std::string allowed = GetParam().file_syncs;
  const int file_sync = find(calls, [&](const Call &c) {
    const size_t paren = c.text.find('(');
    return c.text.substr(paren) == "(" + temp_fd + ")" && contains(" " + allowed + " ", " " + c.text.substr(0, paren) + " ") &&
           c.result == "0";
  });
  const int rename = find(calls, [&](const Call &c) {
    return starts_with(c.text, "rename") && contains(c.text, temp_quoted) && contains(c.text, ", \"f\"") &&
           c.result == "0";
  });
  const int dir_sync = find(calls, [&](const Call &c) { return c.text == "fsync(" + dir_fd + ")" && c.result == "0"; });
  ASSERT_GE(any_file_sync, 0) << "the temporary file is never synced";
  ASSERT_EQ(file_sync, any_file_sync) << "the temporary file is synced with " << calls[static_cast<size_t>(any_file_sync)].text
                                      << ", not with one of: " << allowed;
  ASSERT_GE(rename, 0) << "no rename of " << temp_quoted << " over the target";
  ASSERT_GE(dir_sync, 0) << "the directory is never synced";
  if (GetParam().replacing) {
    ASSERT_GE(chmod_call, 0) << "the temporary file is never given the target's bits";
    EXPECT_LT(chmod_call, file_sync) << "the bits are set after the sync that should make them durable";
  } else {
    EXPECT_LT(chmod_call, 0) << "a new file needs no bits but its creation's";
  }
  EXPECT_LT(temp_open, file_sync);
  EXPECT_LT(file_sync, rename);
  EXPECT_LT(rename, dir_sync);
  EXPECT_EQ(read_file(path("f")).size(), 200000u);
}

INSTANTIATE_TEST_SUITE_P(Targets, AtomicTrace, ::testing::ValuesIn(traced),
                         [](const auto &info) { return std::string(info.param.name); });
