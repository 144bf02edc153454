// nbio-copy as its users run it: copies, plain lines off a terminal, a bar
// on one, a clear message with a non-zero status on every failure, and the
// old target left whole when the copy fails.
#include "../private_mount.hpp"
#include "../support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

using namespace nbio_test;

namespace {

using ToolRun = ProgramRun;

// Puts the tool's path in front of `args`, so callers pass only what a user would type after the
// program name. `in_child` goes on to run_command unchanged; the write-fault test uses it to set
// limits that bind the tool but not the test process.
ToolRun run_tool(const std::vector<std::string> &args, const std::function<void()> &in_child = {}) {
  std::vector<std::string> command{NBIO_COPY_PROGRAM};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, in_child);
}

#ifndef _WIN32
// Reads until `read` returns 0 or fails, and treats both as the end: a pseudo-terminal reports its
// closed far side as an error, not as end of file. Whatever came before is kept.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Runs the tool with standard output on a pseudo-terminal.
ToolRun run_tool_on_terminal(const std::vector<std::string> &args) {
  ToolRun run;
  int terminal = -1;
  // forkpty puts the child's input, output and error on the one terminal, so messages meant for
  // standard error land in `run.out` too and `run.err` stays empty.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(NBIO_COPY_PROGRAM)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the arguments by this null pointer. The other pointers lead into
    // `args`, which stays alive in the child until the exec replaces it.
    argv.push_back(nullptr);
    execv(NBIO_COPY_PROGRAM, argv.data());
    // Reached only if execv failed. `_exit` skips the exit handlers and stdio buffers the child
    // copied from the test process, which `exit` would run and flush a second time.
    _exit(127);
  }
  if (pid < 0) return run;
  // Drained before the wait: a tool that fills the terminal's buffer blocks until someone reads,
  // so waiting first could hang both sides.
  run.out = drain(terminal);  // ends with EIO once the child has gone
  close(terminal);
  int status = 0;
  // A tool ended by a signal has no exit status, so `run.status` then keeps its initial value, as
  // it does when the fork fails.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}
#endif

// True when `line` reads "LABEL: LEN bytes, S.SSS s, R.R MiB/s".
bool is_plain_line(const std::string &line, const std::string &label, size_t len) {
  // For "reading" and 65537 the line must start with "reading: 65537 bytes, "; only the time and
  // the rate vary from run to run.
  const std::string head = label + ": " + std::to_string(len) + " bytes, ";
  if (line.rfind(head, 0) != 0) return false;
  double seconds = -1, rate = -1;
  int end = 0;
  const std::string rest = line.substr(head.size());
  // `%n` stores how many characters were consumed and is not counted in the result, hence 2. For
  // "0.001 s, 62.5 MiB/s" `end` becomes 19, the whole length. With a wrong unit the two numbers
  // still convert, but `end` stays 0 and the comparison fails; text after the unit fails it as
  // well.
  return std::sscanf(rest.c_str(), "%lf s, %lf MiB/s%n", &seconds, &rate, &end) == 2 &&
         static_cast<size_t>(end) == rest.size() && seconds >= 0 && rate >= 0;
}

// A final newline opens no extra line: "a\nb\n" gives two lines, and empty text gives none. The
// tests rely on this when they count lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#ifndef _WIN32
// The bar as drawn when LABEL's transfer is complete, up to its rate.
std::string full_bar(const std::string &label) {
  // The label is padded to nine columns, so "reading" gets two spaces. A label longer than nine
  // would wrap the unsigned subtraction and make the string constructor throw.
  return "\r" + label + std::string(9 - label.size(), ' ') + "[" + std::string(30, '#') + "] 100% ";
}
#endif

}  // namespace

// The parameter is the source's length in bytes. The TEST_F cases on this fixture have no
// parameter and must not call GetParam.
class NbioCopy : public ScratchDir, public ::testing::WithParamInterface<size_t> {};

TEST_P(NbioCopy, copies_and_prints_one_plain_line_per_transfer_off_a_terminal) {
  const auto content = pattern(GetParam(), 11);
  write_file(path("src"), content);
  // The old target is 70,000 bytes longer than the source, so a copy that overwrote it in place
  // without cutting it would leave a tail and fail the last check.
  write_file(path("dst"), pattern(GetParam() + 70000));
  const ToolRun run = run_tool({path("src"), path("dst")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(is_plain_line(lines[0], "reading", GetParam())) << lines[0];
  EXPECT_TRUE(is_plain_line(lines[1], "writing", GetParam())) << lines[1];
  EXPECT_EQ(read_file(path("dst")), content);
}

// Besides empty and one byte, the lengths go one byte past 64 KiB, one past 1 MiB and three past 5
// MiB, so a transfer cut into power-of-two pieces ends on a short one.
INSTANTIATE_TEST_SUITE_P(Lengths, NbioCopy, ::testing::Values(0, 1, 65537, 1048577, 5 * 1048576 + 3),
                         [](const auto &info) { return "len_" + std::to_string(info.param); });

// Both back ends, on a file large enough for the ring, give the same copy.
TEST_F(NbioCopy, stream_switch_copies_the_same_bytes) {
  const auto content = pattern(3 * 1048576 + 1, 12);
  write_file(path("src"), content);
  // The target is last in both lists, which is why the checks read `args.back()`. `args.front()`
  // tells the runs apart in a failure: the source path for the default one, "--stream" for the
  // other.
  for (const std::vector<std::string> &args : {std::vector<std::string>{path("src"), path("async")},
                                               {"--stream", path("src"), path("stream")}}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
    EXPECT_TRUE(read_file(args.back()) == content) << args.front() << ": the copy differs";
  }
}

TEST_F(NbioCopy, draws_a_bar_with_percentage_and_rate_on_a_terminal) {
  SKIP_ON_WINDOWS("pseudo-terminal to run the tool on (forkpty)");
#ifndef _WIN32
  write_file(path("src"), pattern(1048577));
  const ToolRun run = run_tool_on_terminal({path("src"), path("dst")});
  EXPECT_EQ(run.status, 0);
  // Searched for rather than compared as lines, because each redraw starts with a carriage return
  // and the whole run arrives as one stream.
  const size_t reading = run.out.find(full_bar("reading"));
  const size_t writing = run.out.find(full_bar("writing"));
  EXPECT_NE(reading, std::string::npos) << run.out;
  EXPECT_NE(writing, std::string::npos) << run.out;
  EXPECT_LT(reading, writing);
  EXPECT_NE(run.out.find(" MiB/s"), std::string::npos);
  EXPECT_EQ(read_file(path("dst")), pattern(1048577));
#endif
}

// Gives names without their directory, hidden ones included, as a set, so the listing's order does
// not matter and a stray temporary file shows up under whatever name it has.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The scratch directory's name is known only at run time, so in `message` '@' stands for that
// directory with its slash and '#' for the device's path. The test replaces the first of each, so
// a message can hold one of either.
struct Failure {
  const char *name;
  const char *src;  // relative to the scratch directory unless absolute
  const char *dst;
  const char *message;
};

void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

#ifdef _WIN32
constexpr const char *device = "NUL";
#else
constexpr const char *device = "/dev/full";
#endif

// In the second row both opens fail, which pins down that the source's error is the one reported.
const Failure failures[] = {
    {"missing_source", "missing", "dst", "nbio-copy: cannot open '@missing': No such file or directory\n"},
    {"missing_source_and_target_directory", "missing", "no/dst",
     "nbio-copy: cannot open '@missing': No such file or directory\n"},
    {"source_is_a_directory", ".", "dst", "nbio-copy: cannot copy '@.': Is a directory\n"},
    {"target_in_a_missing_directory", "src", "no/dst",
     "nbio-copy: cannot create '@no/dst': No such file or directory\n"},
    {"target_is_a_directory", "src", ".", "nbio-copy: cannot create '@.': Is a directory\n"},
    {"target_is_a_device", "src", device, "nbio-copy: cannot replace '#': not a regular file\n"},
};

class NbioCopyFailure : public ScratchDir, public ::testing::WithParamInterface<Failure> {
 protected:
  // The device keeps its own path, and other names go under the scratch directory. Building a
  // std::string makes this compare characters; two `const char *` would compare addresses.
  std::string resolve(const char *name) const { return name == std::string(device) ? name : path(name); }
};

// Both files are opened before the source is read: a refused open shows no
// "reading" line, which the tool prints once it has read the source.
TEST_P(NbioCopyFailure, prints_a_clear_message_and_exits_1_before_reading_the_source) {
  write_file(path("src"), pattern(200000));
  const ToolRun run = run_tool({resolve(GetParam().src), resolve(GetParam().dst)});
  EXPECT_EQ(run.status, 1) << run.err;
  std::string message = GetParam().message;
  if (const auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, dir() + "/");
  if (const auto at = message.find('#'); at != std::string::npos) message.replace(at, 1, device);
  EXPECT_EQ(run.err, message);
  EXPECT_EQ(run.out, "") << "the source was read although an open had failed";
  EXPECT_EQ(read_file(path("src")), pattern(200000)) << "the failed copy changed its source";
}

INSTANTIATE_TEST_SUITE_P(Cases, NbioCopyFailure, ::testing::ValuesIn(failures),
                         [](const auto &info) { return std::string(info.param.name); });

// The target's open runs beside the source's: the tool still undoes it, its
// temporary file included, before it exits.
TEST_F(NbioCopy, missing_source_leaves_the_target_as_it_was) {
  write_file(path("dst"), pattern(100));
  EXPECT_EQ(run_tool({path("missing"), path("dst")}).status, 1);
  EXPECT_EQ(read_file(path("dst")), pattern(100));
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"dst"}) << "a temporary file was left in " << dir();
}

TEST_F(NbioCopy, help_prints_usage_on_standard_output_and_exits_0) {
  for (const char *flag : {"--help", "-h"}) {
    const ToolRun run = run_tool({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out.rfind("usage: nbio-copy [--stream] SRC DST\n", 0), 0u) << flag << ": " << run.out;
    EXPECT_NE(run.out.find("atomically"), std::string::npos) << flag << ": " << run.out;
    EXPECT_EQ(run.err, "") << flag;
  }
}

// The switch does not count as a path, so "--stream a" is still one short. Status 2 sets wrong
// usage apart from a copy that failed, which exits with 1.
TEST_F(NbioCopy, wrong_argument_count_prints_usage_and_exits_2) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"a"}, {"a", "b", "c"}, {"--stream", "a"}}) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << args.size() << " arguments";
    EXPECT_EQ(run.err, "usage: nbio-copy [--stream] SRC DST\n");
    EXPECT_EQ(run.out, "");
  }
}

// A write that fails part-way: the target's directory is a full disk, or the
// tool may not make a file as large as the source.
struct WriteFault {
  const char *name;
  bool full_disk;
  const char *message;
};

void PrintTo(const WriteFault &c, std::ostream *os) { *os << c.name; }

const WriteFault write_faults[] = {
    {"full_disk", true, "No space left on device"},
    {"file_size_limit", false, "File too large"},
};

constexpr size_t disk_size = 256 * 1024;
// Larger than the whole 262,144-byte disk, so the write fails however much room the old target
// takes.
constexpr size_t source_size = 400000;  // more than the disk holds
constexpr size_t old_size = 100000;     // below the size limit: the old target is legal

class NbioCopyWriteFault : public ScratchDir, public ::testing::WithParamInterface<WriteFault> {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    SKIP_ON_WINDOWS(GetParam().full_disk ? "tmpfs to fill" : "file size limit (RLIMIT_FSIZE)");
#ifndef _WIN32
    ASSERT_EQ(mkdir(target_dir().c_str(), 0755), 0) << target_dir() << ": " << std::strerror(errno);
    if (GetParam().full_disk) {
      const std::string why = mount_small_tmpfs(target_dir(), disk_size);
      // Mounting needs rights that many systems withhold, so a refusal skips the case with its
      // reason. A skip in SetUp also keeps the test body from running.
      if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs (" << why << ")";
      // Set only once the mount has succeeded, so TearDown leaves the directory alone after a skip
      // or in the size-limit case.
      mounted_ = true;
    }
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    // Comes before the base class's clean-up, since a directory cannot be removed while something
    // is mounted on it.
    if (mounted_) unmount(target_dir());
#endif
    ScratchDir::TearDown();
  }
  std::string target_dir() const { return path("target"); }
  std::string target() const { return target_dir() + "/dst"; }

 private:
  bool mounted_ = false;
};

TEST_P(NbioCopyWriteFault, failed_write_leaves_the_old_target_whole) {
#ifndef _WIN32
  write_file(path("src"), pattern(source_size, 3));
  // Written after SetUp has mounted the disk, so in the full-disk case the old target lies on it,
  // as does a temporary file made beside it.
  write_file(target(), pattern(old_size, 5));
  const bool full_disk = GetParam().full_disk;
  const ToolRun run = run_tool({path("src"), target()}, [full_disk] {
    if (full_disk) return;
    // A file may be exactly as large as the limit, so the 100,000-byte old target is allowed while
    // the 400,000-byte source passes it part-way. Left at its default, the signal would kill the
    // tool before it could print a message or exit with 1.
    const rlimit limit{old_size, old_size};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: the write sees EFBIG
  });
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "nbio-copy: cannot write '" + target() + "': " + GetParam().message + "\n");
  const auto left = read_file(target());
  EXPECT_TRUE(left == pattern(old_size, 5))
      << target() << " changed although the copy failed: " << left.size() << " bytes, was " << old_size;
  EXPECT_EQ(names_in(target_dir()), std::set<std::string>{"dst"}) << "a temporary file was left in " << target_dir();
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, NbioCopyWriteFault, ::testing::ValuesIn(write_faults),
                         [](const auto &info) { return std::string(info.param.name); });
