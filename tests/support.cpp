/*
 * Gives the test programs their shared tools: scratch directories, files and links to act on, ways
 * to drive an nbio handle to its end, and child processes whose output is captured. File names
 * travel as UTF-8 strings and become native paths in fs_path where std::filesystem or wide Windows
 * calls take them. Failure mostly comes back as a value, such as a reason string, -1 or an empty
 * vector, so that the calling test decides whether to skip or fail. The Windows and POSIX branches
 * provide the same helpers by different means, and waits on asynchronous work are bounded by
 * deadlines.
 */
#include "support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace nbio_test {

namespace {

// Counts each test's calls of run_in_child from the test's start, as a
// child started for one of them counts them.
class ChildRunsPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &test) override {
    child_runs_restart(std::string(test.test_suite_name()) + "." + test.name());
  }
};

// Runs during static initialisation, so the listener is in place before the first test starts. The
// listener list takes ownership of the object.
const bool child_runs_counted_per_test = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildRunsPerTest);
  return true;
}();

}  // namespace

#ifdef _WIN32
std::string make_symlink(const std::string &target, const std::string &link) {
  const auto wide_link = fs_path(link);
  // Windows follows a link's text only with its own separators.
  const auto wide_target = fs_path(target).make_preferred();
  if (!CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return "cannot make symbolic links here: Windows error " + std::to_string(GetLastError());
  // Success of the call is not enough: only the reparse point attribute shows that a link was
  // made. Anything else is deleted again, so a skipped test leaves no plain file behind.
  const DWORD attributes = GetFileAttributesW(wide_link.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  DeleteFileW(wide_link.c_str());
  return "this system makes no symbolic links: it made a plain file";
}

void limit_file_size(unsigned long long) { ADD_FAILURE() << "Windows has no file size limit"; }

std::string errno_name(int error) { return "errno " + std::to_string(error); }
#else
std::string make_symlink(const std::string &target, const std::string &link) {
  if (symlink(target.c_str(), link.c_str()) == 0) return "";
  return std::string("symlink: ") + std::strerror(errno);
}

std::vector<int> descriptors_of(const std::string &file) {
  std::vector<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The links under /proc/self/fd hold resolved absolute paths, so `file` is made canonical
    // before comparing, and it must exist. A descriptor whose link cannot be read yields an empty
    // path and matches nothing.
    if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::canonical(file))
      fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

void limit_file_size(unsigned long long bytes) {
  // By default SIGXFSZ ends the process at the first write past the limit; ignored, that write
  // fails with EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit changes. The hard limit keeps the value getrlimit gave, so a later call
  // can raise the soft one again.
  limit.rlim_cur = bytes == no_file_size_limit ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

std::string errno_name(int error) {
  const char *name = strerrorname_np(error);
  return name ? name : "errno " + std::to_string(error);
}
#endif

std::filesystem::path fs_path(const std::string &utf8) {
#ifdef _WIN32
  // A path built from a plain char string would be decoded in the active code page; char8_t text
  // is always taken as UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return utf8;
#endif
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion returns from this function only; the calling test goes on unless it checks
  // for the failure itself.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does; file_exists
  // tells the two apart.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows links, so a dangling link counts as missing.
bool file_exists(const std::string &path) { return std::filesystem::exists(fs_path(path)); }

void drop_cached(const std::string &file) {
#ifndef _WIN32
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  // Dirty pages are not dropped by the advice below, so they are written out first. The length 0
  // there means up to the end of the file.
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
#else
  (void)file;
#endif
}

nbio_t *open_with_content(const std::string &file, unsigned mode, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), mode);
  if (!h) return nullptr;
  nbio_resize(h, content.size());
  // The pointer is fetched after the resize, which may move the buffer. Empty content skips the
  // copy, since the pointer may then be null.
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  return h;
}

std::string open_error() {
  // Saved first, because building the string may itself change errno.
  const int error = errno;
  return "open failed: errno " + std::to_string(error) + " (" + std::strerror(error) + "); ";
}

int iterate_to_end(nbio_t *handle, int limit) {
  // An async call returns at once while the device works, so its count says
  // nothing of time: such a handle gets a time limit instead.
  const bool async = nbio_is_async(handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The count starts at 1 and includes the call that ends the transfer: with a limit of 3, an end
  // on the third call gives 3, and three unfinished calls give -1. `limit` has no effect on an
  // async handle.
  for (int calls = 1; async || calls <= limit; ++calls) {
    if (nbio_iterate(handle)) return calls;
    if (async && std::chrono::steady_clock::now() > deadline) break;
  }
  return -1;
}

::testing::AssertionResult calls_are(int calls, int stream_calls) {
  if (async_run ? calls > 0 : calls == stream_calls) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "took " << calls << " calls, the stream takes " << stream_calls
                                       << (calls < 0 ? " (never ended)" : "");
}

bool ends_transfer(nbio_t *handle) { return nbio_is_async(handle) ? iterate_to_end(handle) > 0 : nbio_iterate(handle); }

// A stream handle stalls if one call leaves it unfinished. An async handle must also report an
// error while unfinished; ending the transfer, or 60 seconds without an error, gives false.
bool stalls(nbio_t *handle) {
  if (!nbio_is_async(handle)) return !nbio_iterate(handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nbio_iterate(handle)) return false;
    if (nbio_get_error(handle) != 0) return true;
  }
  return false;
}

// Accepts a partly filled buffer: for a file of 5 6 7, both 5 0 and 0 6 7 pass, while 6 fails and
// 5 6 7 0 fails for being longer than the file.
bool read_or_zero(const std::vector<unsigned char> &got, const std::vector<unsigned char> &file) {
  if (got.size() > file.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != file[i] && got[i] != 0) return false;
  return true;
}

std::vector<unsigned char> buffer_of(nbio_t *handle) {
  size_t len = 0;
  auto *data = static_cast<const unsigned char *>(nbio_get_ptr(handle, &len));
  if (!data) return {};
  return {data, data + len};
}

#ifdef _WIN32
namespace {

constexpr const wchar_t *scratch_variable = L"NBIO_TEST_SCRATCH";

std::string utf8_of(const std::wstring &wide) {
  if (wide.empty()) return {};
  // The first call only measures and the second fills. The explicit length keeps a terminating
  // null out of the count.
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(len > 0 ? len : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), len, nullptr, nullptr);
  return text;
}

std::wstring variable(const wchar_t *name) {
  const DWORD len = GetEnvironmentVariableW(name, nullptr, 0);
  if (len == 0) return {};
  std::wstring value(len, L'\0');
  // The measuring call counts the terminating null and the filling call does not: for "abc" they
  // return 4 and 3, so this resize trims the extra character.
  value.resize(GetEnvironmentVariableW(name, value.data(), len));
  return value;
}

// Removes `dir` with everything in it; read-only files first lose the
// attribute, which would stop their removal.
void remove_tree(const std::filesystem::path &dir) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

// A child started for run_in_child runs this set-up again; its directory
// goes beside the parent's, named after it, and the parent's tear-down
// removes it (the child itself ends before its own).
void ScratchDir::SetUp() {
  const std::wstring parent = variable(scratch_variable);
  std::wstring base;
  if (parent.empty()) {
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
    base = temp + L"nbio-test-";
  } else {
    base = parent + L"-";
  }
  static unsigned made = 0;
  for (int attempt = 0; attempt < 1000 && dir_.empty(); ++attempt) {
    // With process 100 as parent and 200 as child, the names end in nbio-test-100-1 and
    // nbio-test-100-1-200-1. A name already taken makes CreateDirectoryW fail, and the next number
    // is tried.
    const std::wstring candidate = base + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) dir_ = utf8_of(candidate);
  }
  ASSERT_FALSE(dir_.empty()) << "cannot make a scratch directory beginning " << utf8_of(base) << ": Windows error "
                             << GetLastError();
  SetEnvironmentVariableW(scratch_variable, fs_path(dir_).c_str());
}

void ScratchDir::TearDown() {
  const std::filesystem::path mine = fs_path(dir_);
  std::error_code ignored;
  // The closing dash keeps other tests' directories out: nbio-test-100-1- matches
  // nbio-test-100-1-200-1 but not nbio-test-100-12.
  const std::wstring prefix = mine.filename().wstring() + L"-";
  for (const auto &entry : std::filesystem::directory_iterator(mine.parent_path(), ignored))
    if (entry.path().filename().wstring().rfind(prefix, 0) == 0) remove_tree(entry.path());
  remove_tree(mine);
  // Unset again, or the next test's SetUp in this process would take itself for a child and nest
  // its name under a removed directory.
  SetEnvironmentVariableW(scratch_variable, nullptr);
}
#else
void ScratchDir::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nbio-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void ScratchDir::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}
#endif

#ifdef _WIN32
namespace {

std::string as_text(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

}  // namespace

ProgramRun run_command(const std::vector<std::string> &command, const std::function<void()> &) {
  std::string err;
  const ChildResult child = run_program(command, "", &err);
  return {child.exited ? child.exit_code : -1, as_text(child.out), as_text(err)};
}
#else
namespace {

std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  return text;
}

}  // namespace

ProgramRun run_command(const std::vector<std::string> &command, const std::function<void()> &in_child) {
  ProgramRun run;
  int out[2];
  // Standard error goes to a file rather than a second pipe: the parent drains only one pipe, and
  // a child blocked on another full one would never finish.
  FILE *err = std::tmpfile();
  if (!err || pipe(out) != 0) {
    if (err) std::fclose(err);
    return run;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    close(out[0]), close(out[1]);
    // Runs with the output already redirected and before execv, so limits set here carry over into
    // the program.
    if (in_child) in_child();
    std::vector<char *> argv;
    for (const auto &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so the command's first element must be a path. It returns only
    // on failure, which the parent sees as status 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy of the write end must go first; while it is open, drain would never reach
  // the end of the pipe.
  close(out[1]);
  run.out = drain(out[0]);
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // The child wrote through the same open file description and left its offset at the end, so
  // reading starts only after a rewind.
  std::rewind(err);
  run.err = drain(fileno(err));
  std::fclose(err);
  return run;
}
#endif

// How many files, rings and other descriptors (on Windows, handles) the
// process holds; -1 where the system does not say.
long open_descriptors() {
#ifdef _WIN32
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
#else
  std::error_code ec;
  long count = 0;
  // The iterator's own descriptor is counted as well. It is there in each count, so differences
  // between two counts stay right.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return ec ? -1 : count;
#endif
}

bool eventually(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The process's engine holds its ring and its threads from the first
// asynchronous open until the process exits: it is started, with a
// handle opened and freed on `scratch_file`, before the count a handle's
// descriptors are measured against. The ring is set up on the engine's own
// thread after that open returns; fork() waits for it, so a child that
// exits at once marks the moment it is there.
long descriptors_beside_the_engine(const std::string &scratch_file) {
  write_file(scratch_file, pattern(16));
  nbio_free(nbio_open(scratch_file.c_str(), NBIO_MODE_READ | NBIO_ASYNC));
  std::filesystem::remove(fs_path(scratch_file));
#ifndef _WIN32
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
#endif
  return open_descriptors();
}

}  // namespace nbio_test
