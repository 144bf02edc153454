// A mode-6 save over a file that someone else holds open. MoveFileExW will
// not replace it; the POSIX-semantics rename then does where the holder
// shares deletion, and the holder goes on reading the old file. A holder
// that does not share deletion ends the save with EBUSY, the old content
// whole and no temporary file left; once it lets go, the same handle saves.

#include "../atomic/atomic_support.hpp"
#include "../atomic/job_process.hpp"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace nbio_test;

namespace {

// Everything `file` reads from its current offset on; the error code of the
// read that failed is in `*error`.
std::vector<unsigned char> read_rest(HANDLE file, DWORD *error) {
  std::vector<unsigned char> bytes;
  unsigned char piece[65536];
  DWORD got = 0;
  *error = 0;
  while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0) bytes.insert(bytes.end(), piece, piece + got);
  if (got != 0) *error = GetLastError();
  return bytes;
}

// What the holding handle reads from its start: the file it opened, whatever
// name that file has now.
std::vector<unsigned char> read_from_start(HANDLE file, DWORD *error) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    *error = GetLastError();
    return {};
  }
  return read_rest(file, error);
}

// The other process: opens the file with share mode `argv[1]`, reads it,
// says so through the event `argv[2]` and holds it until the event
// `argv[3]`; then reads it again through the same handle. Exits with 3 if
// the holder saw other bytes the second time.
int hold_file(const std::vector<std::string> &args) {
  if (args.size() != 4) return 4;
  HANDLE held = CreateFileW(widen(args[0]).c_str(), GENERIC_READ, std::stoul(args[1]), nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  DWORD error = 0;
  const auto before = read_rest(held, &error);
  const bool went = error == 0 && ready_then_wait(args[2], args[3]);
  const auto after = read_from_start(held, &error);
  CloseHandle(held);
  if (!went || error != 0) return 2;
  return after == before ? 0 : 3;
}

const JobEntry hold_file_entry("hold-file", hold_file);

// Whoever holds the target, until release().
class Holder {
 public:
  Holder(const std::string &file, DWORD share, bool other_process) {
    if (!other_process) {
      held_ = CreateFileW(widen(file).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
      if (held_ == INVALID_HANDLE_VALUE) why_not_ = "CreateFileW failed with error " + std::to_string(GetLastError());
      return;
    }
    process_ = start_job("hold-file", {file, std::to_string(share), handoff_.ready_name(), handoff_.go_name()});
    if (!handoff_.made() || !process_ || !handoff_.wait_ready(process_)) why_not_ = "the holding process did not start";
  }
  ~Holder() { release(); }
  const std::string &why_not() const { return why_not_; }
  // The holding handle of this process.
  HANDLE handle() const { return held_; }
  // Lets go of the file; the holding process's exit code (3: it read other
  // bytes after the save than before), 0 in this one.
  int release() {
    int status = 0;
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
    handoff_.go();
    if (process_) status = wait_for_job(process_);
    process_ = nullptr;
    return status;
  }

 private:
  Handoff handoff_{"held"};
  HANDLE held_ = INVALID_HANDLE_VALUE;
  HANDLE process_ = nullptr;
  std::string why_not_;
};

struct Holding {
  const char *name;
  DWORD share;
  bool other_process;
};

void PrintTo(const Holding &h, std::ostream *os) { *os << h.name; }

const Holding holdings[] = {
    {"this_process_sharing_nothing", 0, false},
    {"this_process_sharing_read_and_write", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"another_process_sharing_nothing", 0, true},
    {"another_process_sharing_read_and_write", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const Holding deletion_sharing_holdings[] = {
    {"this_process_sharing_read_write_and_delete", share_all, false},
    {"another_process_sharing_read_write_and_delete", share_all, true},
    {"this_process_sharing_read_and_delete", FILE_SHARE_READ | FILE_SHARE_DELETE, false},
};

}  // namespace

class WindowsHeldTarget : public ScratchDir, public ::testing::WithParamInterface<Holding> {};

TEST_P(WindowsHeldTarget, save_ends_with_ebusy_keeps_the_old_file_and_succeeds_once_the_holder_lets_go) {
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(100000, 2);
  write_file(path("f"), old_content);
  nbio_t *h = open_atomic_filled(path("f"), content);
  ASSERT_NE(h, nullptr) << open_error();
  Holder holder(path("f"), GetParam().share, GetParam().other_process);
  ASSERT_EQ(holder.why_not(), "");

  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size()) - 1)) << "the rename step is the one that fails";
  EXPECT_EQ(nbio_get_error(h), EBUSY);
  EXPECT_EQ(buffer_of(h), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"}) << "the failed save left its temporary file";
  EXPECT_EQ(holder.release(), 0) << "the holding process failed";
  EXPECT_EQ(read_file(path("f")), old_content);

  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size())));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Holders, WindowsHeldTarget, ::testing::ValuesIn(holdings),
                         [](const auto &info) { return std::string(info.param.name); });

// A holder that shares nothing is there before the open: the open reads
// only the target's attributes, which no share mode withholds, so the
// refusal comes at the rename all the same.
class WindowsHeldBeforeOpen : public ScratchDir {};

TEST_F(WindowsHeldBeforeOpen, save_still_ends_with_ebusy_at_the_rename) {
  write_file(path("f"), pattern(10, 1));
  Holder holder(path("f"), 0, false);
  ASSERT_EQ(holder.why_not(), "");
  nbio_t *h = open_atomic_filled(path("f"), pattern(100, 2));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(100) - 1));
  EXPECT_EQ(nbio_get_error(h), EBUSY);
  nbio_free(h);
  holder.release();
  EXPECT_EQ(read_file(path("f")), pattern(10, 1));
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

// Whether this system renames with POSIX semantics at all: an empty string,
// or the error it refuses a rename of a file in `dir` over an unheld one
// with.
std::string posix_rename_refusal(const std::string &dir) {
  write_file(dir + "/probe-old", pattern(3, 1));
  write_file(dir + "/probe-new", pattern(3, 2));
  const std::wstring target = widen(dir + "/probe-old");
  HANDLE file = CreateFileW(widen(dir + "/probe-new").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot open the probe: error " + std::to_string(GetLastError());
  std::vector<unsigned char> info(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(info.data());
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS,
  // in the DWORD that begins the struct.
  const DWORD flags = 0x1 | 0x2;
  std::memcpy(info.data(), &flags, sizeof flags);
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.c_str(), rename->FileNameLength);
  const bool renamed = SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), rename,
                                                  static_cast<DWORD>(info.size()));
  const DWORD error = GetLastError();
  CloseHandle(file);
  DeleteFileW(widen(dir + "/probe-old").c_str());
  DeleteFileW(widen(dir + "/probe-new").c_str());
  return renamed ? std::string{} : "SetFileInformationByHandle(FileRenameInfoEx) fails with error " + std::to_string(error);
}

// What a save over a held target must leave: with the POSIX-semantics
// rename, the new content under the name; without it (where the system
// refuses FileRenameInfoEx), EBUSY at the rename and the old content. Either
// way no temporary file.
void expect_save_over_held_target(nbio_t *h, const std::string &dir, const std::string &refusal,
                                  const std::vector<unsigned char> &old_content,
                                  const std::vector<unsigned char> &content) {
  const std::string file = dir + "/f";
  nbio_begin_write(h);
  const int calls = iterate_to_end(h);
  const int error = nbio_get_error(h);
  if (refusal.empty()) {
    EXPECT_TRUE(calls_are(calls, atomic_calls(content.size())));
    EXPECT_EQ(error, 0) << "the rename over a held target failed: " << std::strerror(error);
    EXPECT_EQ(read_file(file), content) << "the new content is not under the name";
  } else {
    std::printf("no POSIX-semantics rename here (%s): the save ends as MoveFileExW leaves it\n", refusal.c_str());
    EXPECT_TRUE(calls_are(calls, atomic_calls(content.size()) - 1)) << "the rename step is the one that fails";
    EXPECT_EQ(error, EBUSY) << std::strerror(error);
    EXPECT_EQ(read_file(file), old_content) << "the refused save changed the target";
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"f"}) << "the save left its temporary file";
}

class WindowsDeletionSharingHolder : public ScratchDir, public ::testing::WithParamInterface<Holding> {};

TEST_P(WindowsDeletionSharingHolder, save_replaces_the_target_or_ends_with_ebusy_where_posix_rename_is_refused_and_the_holder_keeps_the_old_file) {
  const std::string refusal = posix_rename_refusal(dir());
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(100000, 2);
  write_file(path("f"), old_content);
  nbio_t *h = open_atomic_filled(path("f"), content);
  ASSERT_NE(h, nullptr) << open_error();
  Holder holder(path("f"), GetParam().share, GetParam().other_process);
  ASSERT_EQ(holder.why_not(), "");

  expect_save_over_held_target(h, dir(), refusal, old_content, content);
  if (!GetParam().other_process) {
    DWORD error = 0;
    EXPECT_EQ(read_from_start(holder.handle(), &error), old_content) << "the holder's handle, read error " << error;
  }
  EXPECT_EQ(holder.release(), 0) << "the holding process failed (3: it read the new content)";
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Holders, WindowsDeletionSharingHolder, ::testing::ValuesIn(deletion_sharing_holdings),
                         [](const auto &info) { return std::string(info.param.name); });

// nbio opens every file sharing deletion, so a reader of the target does
// not stop a save of it; it reads on in the file it opened.
class WindowsReaderOfTheTarget : public ScratchDir {};

TEST_F(WindowsReaderOfTheTarget, save_replaces_the_target_or_ends_with_ebusy_where_posix_rename_is_refused_and_the_reader_reads_the_old_file) {
  const std::string refusal = posix_rename_refusal(dir());
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(100000, 2);
  write_file(path("f"), old_content);
  nbio_t *reader = nbio_open(path("f").c_str(), NBIO_MODE_READ_WHOLE);
  ASSERT_NE(reader, nullptr) << open_error();
  nbio_t *h = open_atomic_filled(path("f"), content);
  ASSERT_NE(h, nullptr) << open_error();

  expect_save_over_held_target(h, dir(), refusal, old_content, content);
  nbio_free(h);
  nbio_begin_read(reader);
  EXPECT_TRUE(calls_are(iterate_to_end(reader), 1));
  EXPECT_EQ(nbio_get_error(reader), 0);
  EXPECT_EQ(buffer_of(reader), old_content) << "the reader read the new file, not the one it opened";
  nbio_free(reader);
}

// Once a save is reported over, this process holds the new target no more,
// though its handle lives on: a program that opens it sharing nothing gets
// it at once. On an engine the file is closed by a worker, so several
// saves give that close a chance to come late.
class WindowsSavedTarget : public ScratchDir {};

TEST_F(WindowsSavedTarget, finished_save_leaves_the_target_to_an_opener_that_shares_nothing) {
  write_file(path("f"), pattern(1000, 1));
  for (int round = 0; round < 20; ++round) {
    const auto content = pattern(5000 + static_cast<size_t>(round), 2);
    nbio_t *h = open_atomic_filled(path("f"), content);
    ASSERT_NE(h, nullptr) << "round " << round << ": " << open_error();
    nbio_begin_write(h);
    ASSERT_GT(iterate_to_end(h), 0) << "round " << round;
    ASSERT_EQ(nbio_get_error(h), 0) << "round " << round << ": " << errno_name(nbio_get_error(h));
    HANDLE alone = CreateFileW(widen(path("f")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "round " << round << ": the finished save still holds the target, error "
                                           << error;
    if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content) << "round " << round;
  }
}
