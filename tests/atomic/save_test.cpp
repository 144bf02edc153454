// Atomic replacement: the target keeps its old content until the rename
// step, then holds exactly the buffer, and no temporary file stays behind.

#include "atomic_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

using namespace nbio_test;

namespace {

// Drives saves in NBIO_MODE_WRITE_ATOMIC one nbio_iterate call at a time and compares the target,
// the directory listing and the handle's buffer with what that stage must show. A save opens a
// handle, fills its buffer, begins the write, iterates to the end and frees the handle. The
// expected number of calls comes from atomic_calls, so the stage checks stand on that helper.
// These lengths, from an empty buffer to 1 MiB, feed the parameterized saves; the remaining tests
// cover reuse of a handle, misuse while busy, and what a replacement takes over from its target.
const size_t lengths[] = {0, 1, 65536, 65537, 1048576};

#ifdef _WIN32

// The file's index on its volume, Windows' inode number.
uint64_t file_id(const std::string &path) {
  // Asking for no access rights is enough to query a file's metadata, and sharing everything keeps
  // this open from failing over another handle's read, write or delete access.
  HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_TRUE(known) << path << ": error " << GetLastError();
  // The high half is widened to 64 bits before the shift, because shifting a 32-bit DWORD by 32 is
  // undefined. High 1 and low 2 give 4294967298.
  return (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

#else

struct stat stat_of(const std::string &path) {
  // Zeroed first, so after a failed stat, which the EXPECT records without ending the test,
  // callers get zeros and not stack garbage.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Inode numbers are unique within one file system, which is enough here because the compared files
// take the same name in the same directory.
uint64_t file_id(const std::string &path) { return stat_of(path).st_ino; }

#endif

}  // namespace

class AtomicSave : public ScratchDir, public ::testing::WithParamInterface<size_t> {};

TEST_P(AtomicSave, target_keeps_its_old_content_until_the_rename_step) {
  SKIP_ON_ASYNC_RUN();
  // No tested length equals 70000, so the old and the new content differ in size alone and can't
  // be mistaken for each other.
  const auto old_content = pattern(70000, 1);
  const auto content = pattern(GetParam(), 2);
  write_file(path("f"), old_content);
  nbio_t *h = open_atomic_filled(path("f"), content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  const int calls = atomic_calls(content.size());
  // The rename is the last call but one. If atomic_calls gave 5, calls 1 to 3 would still see the
  // old content and two directory entries, call 4 the new content and one entry, and call 5 would
  // return true.
  const int rename_call = calls - 1;
  for (int call = 1; call < calls; ++call) {
    EXPECT_FALSE(nbio_iterate(h)) << "call " << call;
    // The buffer is withheld for as long as the write runs, so the caller can't change bytes that
    // are still being saved.
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
    EXPECT_EQ(read_file(path("f")), call < rename_call ? old_content : content) << "call " << call;
    EXPECT_EQ(entries(dir()).size(), call < rename_call ? 2u : 1u) << "call " << call;
  }
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), content);
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

TEST_P(AtomicSave, cancel_before_the_rename_keeps_the_old_file_and_after_it_the_new) {
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(GetParam(), 2);
  const int calls = atomic_calls(content.size());
  // Stops one short of the full count, so a synchronous write is still unfinished at the cancel.
  // Each round puts the old content back first, since a round that got past the rename left the
  // new one.
  for (int before_cancel = 0; before_cancel < calls; ++before_cancel) {
    write_file(path("f"), old_content);
    nbio_t *h = open_atomic_filled(path("f"), content);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_write(h);
    // On an async handle a commit call may still be in flight after its
    // step: the cancel waits for it, and the rename either happened or not.
    bool over = false;
    for (int call = 0; call < before_cancel && !over; ++call) over = nbio_iterate(h);
    ASSERT_TRUE(async_run || !over);
    nbio_cancel(h);
    // A cancel is not reported as an error, and it hands the buffer back unchanged.
    EXPECT_EQ(nbio_get_error(h), 0);
    EXPECT_EQ(buffer_of(h), content);
    // An engine removes the temporary file after the cancel has returned;
    // nbio_free waits for that.
    if (!async_run) {
      EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"}) << "cancelled after " << before_cancel;
    }
    nbio_free(h);
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"}) << "freed after a cancel after " << before_cancel;
    const auto stored = read_file(path("f"));
    if (async_run) {
      EXPECT_TRUE(stored == content || stored == old_content) << "cancelled after " << before_cancel;
    } else {
      // With 5 calls in all, cancelling after 0 to 3 of them keeps the old file, and after 4 the
      // rename has already happened and is not undone.
      const bool renamed = before_cancel >= calls - 1;
      EXPECT_EQ(stored, renamed ? content : old_content) << "cancelled after " << before_cancel;
    }
  }
}

// The length goes into the test's name, as in len_65537; GoogleTest wants these suffixes unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lengths, AtomicSave, ::testing::ValuesIn(lengths),
                         [](const auto &info) { return "len_" + std::to_string(info.param); });

class Atomic : public ScratchDir {};

TEST_F(Atomic, open_leaves_the_target_untouched_with_length_zero_and_free_removes_the_temporary_file) {
  write_file(path("f"), pattern(3000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(h, nullptr) << open_error();
  // Starts at a nonzero value so that the check below proves nbio_get_ptr stored the 0 itself.
  size_t len = 99;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(read_file(path("f")), pattern(3000));
  const auto names = entries(dir());
  ASSERT_EQ(names.size(), 2u);
  // Relies on the listing being sorted: '.' comes before 'f', so the temporary file is the first
  // of the two names.
  EXPECT_EQ(names[0].rfind(".f.", 0), 0u) << names[0];
  // Gives the handle a buffer that is never written, so the free has to discard it and leave the
  // target as it was.
  nbio_resize(h, 100);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(path("f")), pattern(3000));
}

TEST_F(Atomic, free_without_writing_creates_no_missing_target) {
  nbio_t *h = nbio_open(path("new").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_free(h);
  EXPECT_TRUE(entries(dir()).empty());
}

TEST_F(Atomic, each_open_takes_a_temporary_name_of_its_own) {
  nbio_t *a = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  nbio_t *b = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(a, nullptr) << open_error();
  ASSERT_NE(b, nullptr) << open_error();
  const auto names = entries(dir());
  // Two entries also show that the second open did not sweep away the first handle's temporary
  // file.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  nbio_free(a);
  nbio_free(b);
}

TEST_F(Atomic, two_transfers_in_a_row_each_replace_the_file) {
  write_file(path("f"), pattern(10));
  const auto first = pattern(100000, 1);
  nbio_t *h = open_atomic_filled(path("f"), first);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(first.size())));
  EXPECT_EQ(read_file(path("f")), first);
  // Kept for comparison with the second save. This file still exists as "f" while the next
  // temporary file is made, so the system can't hand its id to the new one.
  const uint64_t first_id = file_id(path("f"));

  const auto second = pattern(200000, 2);
  nbio_resize(h, second.size());
  // The pointer is fetched again after the resize, as the buffer may have moved.
  std::memcpy(nbio_get_ptr(h, nullptr), second.data(), second.size());
  nbio_begin_write(h);
  EXPECT_EQ(entries(dir()).size(), async_run ? 1u : 2u)
      << "the stream calls make the new temporary file at the begin, an engine at a step";
  EXPECT_EQ(read_file(path("f")), first);
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(second.size())));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(read_file(path("f")), second);
  EXPECT_NE(file_id(path("f")), first_id) << "the second save wrote into the first one's file";
  nbio_free(h);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(path("f")), second);
}

TEST_F(Atomic, a_new_write_after_a_cancelled_one_replaces_the_file) {
  write_file(path("f"), pattern(10));
  const auto content = pattern(300000, 4);
  nbio_t *h = open_atomic_filled(path("f"), content);
  nbio_begin_write(h);
  nbio_iterate(h);
  nbio_cancel(h);
  nbio_begin_write(h);
  // The full call count shows that the second write starts over from the first byte and does not
  // resume where the cancelled one stopped. The buffer needs no refilling in between.
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(content.size())));
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

TEST_F(Atomic, read_moves_nothing_and_reports_an_error_as_in_mode_1) {
  write_file(path("f"), pattern(1000));
  nbio_t *h = open_atomic_filled(path("f"), std::vector<unsigned char>(1000, 'x'));
  // The read ends at its first iterate with EBADF, leaving both the buffer and the target alone.
  // The write further down shows that the error does not spoil the handle.
  nbio_begin_read(h);
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), EBADF);
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(1000, 'x'));
  EXPECT_EQ(read_file(path("f")), pattern(1000));

  nbio_begin_write(h);
  iterate_to_end(h);
  std::memset(nbio_get_ptr(h, nullptr), 'y', 1000);
  nbio_begin_read(h);  // between saves the handle holds no file at all
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), EBADF);
  EXPECT_EQ(buffer_of(h), std::vector<unsigned char>(1000, 'y'));
  nbio_free(h);
  // The 'y' bytes were put in the buffer after the save, and neither the failed read nor the free
  // writes them out.
  EXPECT_EQ(read_file(path("f")), std::vector<unsigned char>(1000, 'x'));
}

namespace {

struct BusyMisuse {
  const char *name;
  // A plain function pointer suffices, because the lambdas in the table capture nothing.
  void (*act)(nbio_t *busy);
  const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const BusyMisuse &m, std::ostream *os) { *os << m.name; }

const BusyMisuse busy_misuses[] = {
    {"begin_read", [](nbio_t *h) { nbio_begin_read(h); }, "ERROR - attempted file read operation while busy\n"},
    {"begin_write", [](nbio_t *h) { nbio_begin_write(h); }, "ERROR - attempted file write operation while busy\n"},
    {"resize", [](nbio_t *h) { nbio_resize(h, 1 << 20); }, "ERROR - attempted file resize operation while busy\n"},
    {"free", [](nbio_t *h) { nbio_free(h); }, "ERROR - attempted free() while busy\n"},
};

}  // namespace

class AtomicBusy : public ScratchDir, public ::testing::WithParamInterface<BusyMisuse> {};

// Every commit step, the last one included, is as busy as a data step.
TEST_P(AtomicBusy, misuse_during_each_commit_step_prints_its_message_and_aborts) {
  for (int commit_step = 0; commit_step < 4; ++commit_step) {
    // The abort has to end a child process, as it would otherwise take the whole test program with
    // it.
    const ChildResult child = run_in_child([&] {
      nbio_t *h = open_atomic_filled(path("f"), pattern(10));
      nbio_begin_write(h);
      // Step 0 makes one call and step 3 makes four, which still leaves the ten-byte save
      // unfinished, so the misuse always meets a busy handle.
      for (int call = 0; call <= commit_step; ++call) nbio_iterate(h);  // the one data step, then commit steps
      GetParam().act(h);
      // Reached when the misuse returned without aborting. Code 4 differs from the 3 that abort()
      // gives on Windows, so the two can't be confused.
      _exit(4);
    });
    EXPECT_TRUE(child.ended_by_abort()) << "before commit step " << commit_step + 1 << ": exit code " << child.exit_code
                                        << ", signal " << child.signal;
    EXPECT_EQ(child.out, GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, AtomicBusy, ::testing::ValuesIn(busy_misuses),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef _WIN32

// What Windows keeps of a file beside its content and its ACL: the hidden,
// system and archive attributes go over to the replacement.
class AtomicAttributes : public ScratchDir, public ::testing::WithParamInterface<DWORD> {};

TEST_P(AtomicAttributes, replacement_keeps_the_hidden_system_and_archive_attributes_of_the_target) {
  // Masks out everything else, FILE_ATTRIBUTE_NORMAL included, which Windows reports when no other
  // attribute is set.
  constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  write_file(path("f"), pattern(10));
  ASSERT_TRUE(SetFileAttributesW(widen(path("f")).c_str(), GetParam())) << "error " << GetLastError();
  // Wine keeps the archive bit on whatever it is told: compare with what
  // the target really had.
  const DWORD before = attributes_of(path("f")) & kept;
  ASSERT_TRUE(calls_are(save_atomic(path("f"), pattern(100, 1)), atomic_calls(100)));
  EXPECT_EQ(read_file(path("f")), pattern(100, 1));
  EXPECT_EQ(attributes_of(path("f")) & kept, before) << "the target had 0x" << std::hex << before;
}

// Names carry the decimal value: hidden (2) with archive (32) becomes attributes_34.
INSTANTIATE_TEST_SUITE_P(Attributes, AtomicAttributes,
                         ::testing::Values(FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_HIDDEN,
                                           FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE),
                         [](const auto &info) { return "attributes_" + std::to_string(info.param); });

#endif

class AtomicMode : public ScratchDir, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AtomicMode, replacement_keeps_the_permission_bits_of_the_target) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits; AtomicAttributes checks what they carry";
#else
  write_file(path("f"), pattern(10));
  // chmod sets the bits exactly, whereas a mode given at creation would be cut by the umask.
  ASSERT_EQ(chmod(path("f").c_str(), GetParam()), 0);
  ASSERT_TRUE(calls_are(save_atomic(path("f"), pattern(100, 1)), atomic_calls(100)));
  // 07777 strips the file type from st_mode but keeps the set-user-ID and set-group-ID bits that
  // 04711 and 02750 carry.
  EXPECT_EQ(stat_of(path("f")).st_mode & 07777, GetParam());
#endif
}

INSTANTIATE_TEST_SUITE_P(Bits, AtomicMode, ::testing::Values(0600, 0640, 0755, 0444, 02750, 04711),
                         [](const auto &info) { return "mode_" + std::to_string(info.param); });

TEST_F(Atomic, new_file_gets_0666_less_the_umask_as_fopen_gives) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no umask: a new file gets the directory's inherited ACL";
#else
  // The masks 022, 077 and 0 must give 0644, 0600 and 0666.
  for (mode_t mask : {022, 077, 0}) {
    const mode_t before = umask(mask);
    ASSERT_TRUE(calls_are(save_atomic(path("new"), pattern(10)), atomic_calls(10)));
    FILE *f = std::fopen(path("by_fopen").c_str(), "wb");
    ASSERT_NE(f, nullptr) << open_error();
    std::fclose(f);
    // The umask belongs to the whole process, so it is put back before the results are checked.
    umask(before);
    EXPECT_EQ(stat_of(path("new")).st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(stat_of(path("new")).st_mode, stat_of(path("by_fopen")).st_mode);
    // Both files must be gone before the next mask, since a file that already exists keeps its
    // bits in a save and in fopen alike.
    unlink(path("new").c_str());
    unlink(path("by_fopen").c_str());
  }
#endif
}

TEST_F(Atomic, replacement_keeps_the_owner_when_root) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX owner; an explicit ACL is not carried over";
#else
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  write_file(path("f"), pattern(10));
  // Without a step that carries the owner over, the replacement would belong to root, which
  // creates it.
  ASSERT_EQ(chown(path("f").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(calls_are(save_atomic(path("f"), pattern(100, 1)), atomic_calls(100)));
  EXPECT_EQ(stat_of(path("f")).st_uid, 65534u);
  EXPECT_EQ(stat_of(path("f")).st_gid, 65534u);
#endif
}
