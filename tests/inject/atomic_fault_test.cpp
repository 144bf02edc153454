// The system calls of a mode-6 save failing one at a time: before the rename
// every failure leaves the target exactly as it was and no temporary file,
// after it the target holds the new content; advice and naming helpers may
// fail without the caller noticing. Every handle still frees cleanly and
// makes a further save.
#include "../atomic/atomic_support.hpp"
#include "failing_stdio.hpp"
#include "failing_syscalls.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace nbio_test;
using nbio_syscall_fault::Call;

namespace {

const std::vector<std::string> only_target{"target"};

}  // namespace

class AtomicSyscallFault : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    write_file(target(), old_);
  }
  void TearDown() override {
    nbio_syscall_fault::disarm();
    nbio_stdio_fault::disarm();
    ScratchDir::TearDown();
  }
  std::string target() const { return path("target"); }

  // The handle, idle after whatever went before, saves a new buffer of the
  // same length over the target in the usual number of calls.
  void expect_next_save_replaces_target(nbio_t *h) {
    const auto next = pattern(new_.size(), 9);
    void *buffer = nbio_get_ptr(h, nullptr);
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, next.data(), next.size());
    nbio_begin_write(h);
    EXPECT_EQ(iterate_to_end(h), atomic_calls(next.size()));
    EXPECT_EQ(nbio_get_error(h), 0);
    EXPECT_EQ(read_file(target()), next);
    EXPECT_EQ(entries(dir()), only_target);
  }

  const std::vector<unsigned char> old_ = pattern(1000, 1);
  const std::vector<unsigned char> new_ = pattern(200000, 2);  // four data steps
};

namespace {

constexpr int data_calls = 4;

struct Fault {
  const char *name;
  void (*arm)();
  int reported;  // nbio_get_error, or errno after a failed open
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

std::string name_of(const ::testing::TestParamInfo<Fault> &info) { return info.param.name; }

}  // namespace

// ---------------------------------------------------------------------------
// A commit step failing: the call that meets it returns true with its errno,
// the buffer is handed back intact, the target keeps its old content (or
// stays missing) and the temporary file is gone at once, not only after free.
// A replacement syncs with fsync, since its file was given the target's
// bits; a new file, created with its final bits, with fdatasync.

namespace {

struct CommitFault {
  Fault fault;
  int failing_call;
  bool new_target;
};

void PrintTo(const CommitFault &f, std::ostream *os) { *os << f.fault.name; }

const CommitFault commit_faults[] = {
    {{"flush_with_eio", [] { nbio_stdio_fault::fail_nth(nbio_stdio_fault::Call::fflush, 1, EIO); }, EIO},
     data_calls + 1, false},
    {{"flush_without_errno", [] { nbio_stdio_fault::fail_nth(nbio_stdio_fault::Call::fflush, 1, 0); }, EIO},
     data_calls + 1, false},
    {{"fsync_of_a_replacement_with_eio", [] { nbio_syscall_fault::fail(Call::fsync, 1, EIO); }, EIO},
     data_calls + 2, false},
    {{"fsync_of_a_replacement_with_enospc", [] { nbio_syscall_fault::fail(Call::fsync, 1, ENOSPC); }, ENOSPC},
     data_calls + 2, false},
    {{"fdatasync_of_a_new_file_with_eio", [] { nbio_syscall_fault::fail(Call::fdatasync, 1, EIO); }, EIO},
     data_calls + 2, true},
    {{"fdatasync_of_a_new_file_with_enospc", [] { nbio_syscall_fault::fail(Call::fdatasync, 1, ENOSPC); }, ENOSPC},
     data_calls + 2, true},
    {{"renameat_with_eio", [] { nbio_syscall_fault::fail(Call::renameat, 1, EIO); }, EIO}, data_calls + 3, false},
    {{"renameat_with_edquot", [] { nbio_syscall_fault::fail(Call::renameat, 1, EDQUOT); }, EDQUOT},
     data_calls + 3, false},
};

}  // namespace

class CommitFails : public AtomicSyscallFault, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(CommitFails, ends_the_save_with_its_errno_and_keeps_the_target) {
  const bool new_target = GetParam().new_target;
  if (new_target) {
    ASSERT_EQ(unlink(target().c_str()), 0) << "errno " << errno;
  }
  const auto target_before = [&] { return new_target ? !file_exists(target()) : read_file(target()) == old_; };
  const std::vector<std::string> left_before = new_target ? std::vector<std::string>{} : only_target;
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  GetParam().fault.arm();
  nbio_begin_write(h);
  for (int call = 1; call < GetParam().failing_call; ++call) {
    ASSERT_FALSE(nbio_iterate(h)) << "call " << call;
    EXPECT_EQ(nbio_get_error(h), 0) << "call " << call;
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr) << "call " << call;
    EXPECT_TRUE(target_before()) << "call " << call;
  }
  EXPECT_TRUE(nbio_iterate(h));
  nbio_syscall_fault::disarm();
  nbio_stdio_fault::disarm();
  EXPECT_EQ(nbio_get_error(h), GetParam().fault.reported);
  EXPECT_EQ(buffer_of(h), new_);
  EXPECT_TRUE(target_before());
  EXPECT_EQ(entries(dir()), left_before);
  expect_next_save_replaces_target(h);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), only_target);
}

INSTANTIATE_TEST_SUITE_P(Calls, CommitFails, ::testing::ValuesIn(commit_faults),
                         [](const auto &info) { return std::string(info.param.fault.name); });

// ---------------------------------------------------------------------------
// Syncing the directory is the last step, after the rename: the target
// already holds the new content, and the error says only that the rename may
// not survive a power loss. A file system that cannot sync a directory
// answers EINVAL, which is no error. The replacement's first fsync is its
// file's; the directory's is the second.

namespace {

const Fault directory_sync_faults[] = {
    {"fsync_with_eio", [] { nbio_syscall_fault::fail(Call::fsync, 2, EIO); }, EIO},
    {"fsync_with_einval", [] { nbio_syscall_fault::fail(Call::fsync, 2, EINVAL); }, 0},
};

}  // namespace

class DirectorySyncFails : public AtomicSyscallFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(DirectorySyncFails, reports_the_error_with_the_new_content_in_place) {
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  GetParam().arm();
  nbio_begin_write(h);
  for (int call = 1; call < atomic_calls(new_.size()); ++call) ASSERT_FALSE(nbio_iterate(h)) << "call " << call;
  EXPECT_EQ(read_file(target()), new_) << "renamed before the last call";
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(nbio_get_error(h), GetParam().reported);
  EXPECT_EQ(buffer_of(h), new_);
  EXPECT_EQ(read_file(target()), new_);
  EXPECT_EQ(entries(dir()), only_target);
  expect_next_save_replaces_target(h);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), only_target);
}

INSTANTIATE_TEST_SUITE_P(Calls, DirectorySyncFails, ::testing::ValuesIn(directory_sync_faults), name_of);

// ---------------------------------------------------------------------------
// The open makes the temporary file; when that fails the open returns null
// with errno set and nothing in the directory changes. A collision is retried
// under a new name a hundred times before the open gives up.

namespace {

const Fault open_faults[] = {
    {"openat_with_eacces", [] { nbio_syscall_fault::fail(Call::openat, 1, EACCES); }, EACCES},
    {"openat_with_emfile", [] { nbio_syscall_fault::fail(Call::openat, 1, EMFILE); }, EMFILE},
    {"openat_colliding_a_hundred_times", [] { nbio_syscall_fault::fail(Call::openat, 1, EEXIST, 100); }, EEXIST},
    {"fdopen_with_enomem", [] { nbio_syscall_fault::fail(Call::fdopen, 1, ENOMEM); }, ENOMEM},
    {"fdopen_without_errno", [] { nbio_syscall_fault::fail(Call::fdopen, 1, 0); }, ENOMEM},
    {"setvbuf_with_enomem", [] { nbio_syscall_fault::fail(Call::setvbuf, 1, ENOMEM); }, ENOMEM},
    {"setvbuf_without_errno", [] { nbio_syscall_fault::fail(Call::setvbuf, 1, 0); }, ENOMEM},
    // The collisions leave EEXIST behind in errno; it must not stand in for
    // the errno setvbuf did not set.
    {"setvbuf_without_errno_after_collisions",
     [] {
       nbio_syscall_fault::fail(Call::openat, 1, EEXIST, 3);
       nbio_syscall_fault::fail(Call::setvbuf, 1, 0);
     },
     ENOMEM},
};

}  // namespace

class OpenFails : public AtomicSyscallFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(OpenFails, returns_null_with_errno_and_leaves_the_directory_as_it_was) {
  GetParam().arm();
  errno = 0;
  EXPECT_EQ(nbio_open(target().c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  const int open_errno = errno;
  EXPECT_GE(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(open_errno, GetParam().reported);
  EXPECT_EQ(read_file(target()), old_);
  EXPECT_EQ(entries(dir()), only_target);
  EXPECT_EQ(save_atomic(target(), new_), atomic_calls(new_.size()));
  EXPECT_EQ(read_file(target()), new_);
}

INSTANTIATE_TEST_SUITE_P(Calls, OpenFails, ::testing::ValuesIn(open_faults), name_of);

TEST_F(AtomicSyscallFault, readlink_failing_on_a_linked_target_fails_the_open_and_keeps_link_and_target) {
  ASSERT_EQ(symlink("target", path("link").c_str()), 0);
  nbio_syscall_fault::fail(Call::readlink, 1, EIO);
  errno = 0;
  EXPECT_EQ(nbio_open(path("link").c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  const int open_errno = errno;
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(open_errno, EIO);
  EXPECT_EQ(read_file(target()), old_);
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{"link", "target"}));
  struct stat st {};
  ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---------------------------------------------------------------------------
// A second save on the same handle makes a new temporary file and gives it
// the target's mode in its begin: when that fails the begin ends the write at
// once, idle with the error, the buffer handed back and the target holding
// the first save.

namespace {

const Fault begin_faults[] = {
    {"openat_with_eacces", [] { nbio_syscall_fault::fail(Call::openat, 1, EACCES); }, EACCES},
    {"openat_colliding_a_hundred_times", [] { nbio_syscall_fault::fail(Call::openat, 1, EEXIST, 100); }, EEXIST},
    {"fdopen_with_enomem", [] { nbio_syscall_fault::fail(Call::fdopen, 1, ENOMEM); }, ENOMEM},
    {"setvbuf_without_errno", [] { nbio_syscall_fault::fail(Call::setvbuf, 1, 0); }, ENOMEM},
    {"setvbuf_without_errno_after_collisions",
     [] {
       nbio_syscall_fault::fail(Call::openat, 1, EEXIST, 3);
       nbio_syscall_fault::fail(Call::setvbuf, 1, 0);
     },
     ENOMEM},
    {"fchmod_with_eperm", [] { nbio_syscall_fault::fail(Call::fchmod, 1, EPERM); }, EPERM},
    {"fchmod_with_eio", [] { nbio_syscall_fault::fail(Call::fchmod, 1, EIO); }, EIO},
};

}  // namespace

class SecondBeginFails : public AtomicSyscallFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(SecondBeginFails, ends_the_write_at_once_and_keeps_the_first_save) {
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  ASSERT_EQ(iterate_to_end(h), atomic_calls(new_.size()));
  ASSERT_EQ(nbio_get_error(h), 0);
  GetParam().arm();
  nbio_begin_write(h);
  EXPECT_GE(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(nbio_get_error(h), GetParam().reported);
  EXPECT_EQ(buffer_of(h), new_) << "idle at once, buffer handed back";
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), GetParam().reported);
  EXPECT_EQ(read_file(target()), new_);
  EXPECT_EQ(entries(dir()), only_target);
  expect_next_save_replaces_target(h);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), only_target);
}

INSTANTIATE_TEST_SUITE_P(Calls, SecondBeginFails, ::testing::ValuesIn(begin_faults), name_of);

TEST_F(AtomicSyscallFault, fchmod_failing_at_the_first_begin_removes_the_temporary_file_made_at_open) {
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  ASSERT_EQ(entries(dir()).size(), 2u) << "the temporary file is made at open";
  nbio_syscall_fault::fail(Call::fchmod, 1, EPERM);
  nbio_begin_write(h);
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(nbio_get_error(h), EPERM);
  EXPECT_EQ(buffer_of(h), new_);
  EXPECT_EQ(entries(dir()), only_target);
  EXPECT_EQ(read_file(target()), old_);
  expect_next_save_replaces_target(h);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), only_target);
}

// ---------------------------------------------------------------------------
// Calls whose failure the save survives unnoticed: the advice to start
// writeback, the random name (a name made from the clock and a counter
// stands in), and a few name collisions.

namespace {

constexpr uint64_t every_call = UINT64_MAX;

const Fault harmless_faults[] = {
    {"sync_file_range_with_eio", [] { nbio_syscall_fault::fail(Call::sync_file_range, 1, EIO, every_call); }, 0},
    {"getrandom_with_enosys", [] { nbio_syscall_fault::fail(Call::getrandom, 1, ENOSYS, every_call); }, 0},
    {"getrandom_with_eagain", [] { nbio_syscall_fault::fail(Call::getrandom, 1, EAGAIN, every_call); }, 0},
    {"openat_colliding_three_times", [] { nbio_syscall_fault::fail(Call::openat, 1, EEXIST, 3); }, 0},
};

}  // namespace

class SaveSurvives : public AtomicSyscallFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(SaveSurvives, a_failure_of_this_call_and_replaces_the_target) {
  GetParam().arm();
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_EQ(iterate_to_end(h), atomic_calls(new_.size()));
  EXPECT_GE(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(read_file(target()), new_);
  EXPECT_EQ(entries(dir()), only_target);
  expect_next_save_replaces_target(h);
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Calls, SaveSurvives, ::testing::ValuesIn(harmless_faults), name_of);

TEST_F(AtomicSyscallFault, names_made_without_getrandom_differ_between_handles) {
  nbio_syscall_fault::fail(Call::getrandom, 1, ENOSYS, every_call);
  nbio_t *first = nbio_open(target().c_str(), NBIO_MODE_WRITE_ATOMIC);
  nbio_t *second = nbio_open(target().c_str(), NBIO_MODE_WRITE_ATOMIC);
  EXPECT_EQ(nbio_syscall_fault::disarm(), 2u);
  ASSERT_NE(first, nullptr) << open_error();
  ASSERT_NE(second, nullptr) << open_error();
  EXPECT_EQ(entries(dir()).size(), 3u) << "two temporary files beside the target";
  nbio_free(first);
  nbio_free(second);
  EXPECT_EQ(entries(dir()), only_target);
}

// The owner and group are kept where allowed, and the save goes on where
// not; a failed chown must not cost the permission bits or the save. Only
// the group differs here, the case of an ordinary user's own groups.
TEST_F(AtomicSyscallFault, fchown_failing_keeps_the_permission_bits_and_the_save) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the target another group needs root";
  ASSERT_EQ(chown(target().c_str(), geteuid(), 65534), 0);
  ASSERT_EQ(chmod(target().c_str(), 0640), 0);
  nbio_syscall_fault::fail(Call::fchown, 1, EPERM);
  EXPECT_EQ(save_atomic(target(), new_), atomic_calls(new_.size()));
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(read_file(target()), new_);
  struct stat st {};
  ASSERT_EQ(stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, getegid()) << "the group the failed chown left";
  EXPECT_EQ(entries(dir()), only_target);
}

// ---------------------------------------------------------------------------
// The lock that marks a running save's temporary file. Taken by another
// open's sweep between creation and lock, it makes the save take another
// name; the file left behind is that sweep's to remove, and here the open's
// own sweep does it. Where locks cannot be had at all, saves go on and
// nothing is swept.

TEST_F(AtomicSyscallFault, lock_held_by_a_sweeping_open_makes_the_save_take_another_name) {
  nbio_syscall_fault::fail(Call::lock, 1, EAGAIN);
  nbio_t *h = open_atomic_filled(target(), new_);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_EQ(nbio_syscall_fault::disarm(), 1u);
  EXPECT_EQ(entries(dir()).size(), 2u) << "the first name is swept, the second kept";
  nbio_t *other = nbio_open(target().c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(other, nullptr) << open_error();
  EXPECT_EQ(entries(dir()).size(), 3u) << "the second name is locked and stays";
  nbio_free(other);
  nbio_begin_write(h);
  EXPECT_EQ(iterate_to_end(h), atomic_calls(new_.size()));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(read_file(target()), new_);
  EXPECT_EQ(entries(dir()), only_target);
}

TEST_F(AtomicSyscallFault, saves_go_on_where_locks_cannot_be_had_and_sweep_nothing) {
  const std::string stale = path(".target.0123456789abcdef.tmp");
  write_file(stale, pattern(10));
  nbio_syscall_fault::fail(Call::lock, 1, EINVAL, every_call);
  EXPECT_EQ(save_atomic(target(), new_), atomic_calls(new_.size()));
  EXPECT_GE(nbio_syscall_fault::disarm(), 2u) << "the save's own lock and the sweep's";
  EXPECT_EQ(read_file(target()), new_);
  EXPECT_TRUE(file_exists(stale)) << "a file whose lock cannot be tried is kept";
  EXPECT_EQ(save_atomic(target(), old_), atomic_calls(old_.size()));
  EXPECT_FALSE(file_exists(stale)) << "removed once locks work again";
}
