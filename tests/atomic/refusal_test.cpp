// What open refuses: targets that are no regular file, names that lead
// nowhere, and directories or files the process may not write.

#include "atomic_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace nbio_test;

namespace {

// One row of the table: prepare builds the case in an empty scratch directory, open_as is then
// opened for an atomic save, and error is the errno that the failed open must leave.
struct Refusal {
  const char *name;
  std::string (*prepare)(const std::string &dir);  // why the case cannot be set up, or empty
  const char *open_as;  // relative to the scratch directory unless absolute
  int error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// For names that are refused with no setup; the empty string tells the test to go on rather than
// skip.
std::string nothing(const std::string &) { return {}; }
std::string make_dir(const std::string &dir) {
  std::filesystem::create_directory(dir + "/d");
  return {};
}
std::string make_file(const std::string &dir) {
  write_file(dir + "/f", pattern(10));
  return {};
}
// a leads to b and b back to a, so following either never reaches a file. The first link dangles
// until the second is made, and a failure to make the first is returned without trying the second.
std::string make_loop(const std::string &dir) {
  const std::string why = make_symlink("b", dir + "/a");
  return why.empty() ? make_symlink("a", dir + "/b") : why;
}
// The link's text is the bare "d", which resolves against the directory that holds the link.
// Windows tells links to directories from links to files, hence the separate helper.
std::string make_link_to_dir(const std::string &dir) {
  make_dir(dir);
  return make_directory_symlink("d", dir + "/l");
}

#ifdef _WIN32

// A file name that is a device wherever it stands; a name beneath a file
// is a path that does not exist (ERROR_PATH_NOT_FOUND), as Windows sees it.
const Refusal refusals[] = {
    {"directory", make_dir, "d", EISDIR},
    {"final_dot", nothing, ".", EISDIR},
    {"final_dot_dot", nothing, "..", EISDIR},
    {"link_to_a_directory", make_link_to_dir, "l", EISDIR},
    {"device", nothing, "NUL", ESPIPE},
    {"missing_directory", nothing, "nodir/f", ENOENT},
    {"file_used_as_a_directory", make_file, "f/x", ENOENT},
    {"symbolic_link_loop", make_loop, "a", ELOOP},
};

#else

// No process opens the reading end, so a plain blocking open for writing would hang here instead
// of failing.
std::string make_fifo(const std::string &dir) {
  mkfifo((dir + "/fifo").c_str(), 0644);
  return {};
}

// Nothing called x is made for trailing_slash, so its EISDIR has to come from the form of the
// name. In file_used_as_a_directory f exists but is a regular file, which POSIX reports as
// ENOTDIR, unlike the missing nodir, which gives ENOENT.
const Refusal refusals[] = {
    {"directory", make_dir, "d", EISDIR},
    {"trailing_slash", nothing, "x/", EISDIR},
    {"final_dot", nothing, ".", EISDIR},
    {"final_dot_dot", nothing, "..", EISDIR},
    {"link_to_a_directory", make_link_to_dir, "l", EISDIR},
    {"device", nothing, "/dev/null", ESPIPE},
    {"fifo", make_fifo, "fifo", ESPIPE},
    {"missing_directory", nothing, "nodir/f", ENOENT},
    {"file_used_as_a_directory", make_file, "f/x", ENOTDIR},
    {"symbolic_link_loop", make_loop, "a", ELOOP},
};

#endif

}  // namespace

class AtomicRefusal : public ScratchDir, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AtomicRefusal, open_fails_with_errno_and_creates_nothing) {
  const std::string why_not = GetParam().prepare(dir());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  // Taken after prepare, so that what the case itself made is not counted as left behind by the
  // open.
  const auto before = entries(dir());
  const std::string name = GetParam().open_as;
  // "/dev/null" is used as it stands, while "NUL" is not an absolute path and so is opened inside
  // the scratch directory.
  const std::string opened = std::filesystem::path(name).is_absolute() ? name : path(name);
  // A successful call need not reset errno, so it is cleared to keep an older value from passing
  // for this open's error.
  errno = 0;
  EXPECT_EQ(nbio_open(opened.c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr) << opened << " in mode 6";
  // Copied at once, because building the messages below may call library functions that change
  // errno.
  const int error = errno;
  EXPECT_EQ(error, GetParam().error) << opened << " in mode 6: " << std::strerror(error) << ", expected "
                                     << std::strerror(GetParam().error);
  EXPECT_EQ(entries(dir()), before) << "the refused open of " << opened << " left something in " << dir();
}

// The lambda turns each row's name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, AtomicRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// The empty string goes to open directly; joined to a scratch directory it would name that
// directory instead.
TEST(AtomicRefusalElsewhere, empty_name_fails_with_enoent_as_fopen_does) {
  errno = 0;
  EXPECT_EQ(nbio_open("", NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Paths are kept in buffers of PATH_MAX bytes: a name, or a link's text
// joined to its directory, that does not fit is refused, not cut.
TEST(AtomicRefusalElsewhere, path_of_path_max_bytes_fails_with_enametoolong) {
  // One byte too long: where PATH_MAX is 4096, the 4096 letters and the closing null need 4097
  // bytes.
  const std::string name(PATH_MAX, 'a');
  errno = 0;
  EXPECT_EQ(nbio_open(name.c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

class AtomicLongLink : public ScratchDir {};

TEST_F(AtomicLongLink, link_whose_resolved_path_exceeds_path_max_fails_with_enametoolong) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows resolves links itself (GetFinalPathNameByHandleW): no buffer of PATH_MAX to overflow";
#endif
  // Short enough to be stored as a link's text, too long once joined. With PATH_MAX at 4096, the
  // 4094 letters and a null take 4095 bytes, but the directory and a slash in front push the path
  // past 4096.
  const std::string text(PATH_MAX - 2, 'b');
  const std::string why_not = make_symlink(text, path("l"));
  ASSERT_EQ(why_not, "");
  errno = 0;
  EXPECT_EQ(nbio_open(path("l").c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"l"});
}

#ifdef _WIN32

TEST(AtomicRefusalElsewhere, nul_stays_a_device) {
  EXPECT_EQ(nbio_open("NUL", NBIO_MODE_WRITE_ATOMIC), nullptr);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  EXPECT_EQ(GetFileType(nul), static_cast<DWORD>(FILE_TYPE_CHAR));
  CloseHandle(nul);
}

#else

// A save that renamed a file over the name would, when run as root, replace the system's device
// node with a regular file; the stat checks that the node is still a character device.
TEST(AtomicRefusalElsewhere, dev_null_stays_a_device) {
  EXPECT_EQ(nbio_open("/dev/null", NBIO_MODE_WRITE_ATOMIC), nullptr);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

#endif

class AtomicUnwritable : public ScratchDir {
#ifndef _WIN32
 protected:
  // Runs `body` in a child as an unprivileged user: root drops to nobody,
  // anyone else stays who they are.
  ChildResult as_unprivileged(const std::function<int()> &body) {
    return run_in_child([&] {
      // The group goes first, since after giving up user 0 the process may no longer change its
      // group. Setting the real, effective and saved ids together leaves no way back to root,
      // which is why this happens in a child.
      if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        _exit(child_skipped);
      // _exit ends the child without running exit handlers or flushing stdio buffers copied from
      // the parent.
      _exit(body());
    });
  }
#endif
};

#ifdef _WIN32

TEST_F(AtomicUnwritable, directory_without_write_permission_is_refused_at_open_with_eacces) {
  GTEST_SKIP() << "a directory's rights on Windows are its ACL, which Wine does not apply";
}

TEST_F(AtomicUnwritable, directory_writable_but_not_readable_is_refused_at_open_with_eacces) {
  GTEST_SKIP() << "a directory's rights on Windows are its ACL, which Wine does not apply";
}

// The read-only attribute is what Windows refuses a write for, whoever asks
// (Wine lets root write through it; mode 6 asks for the attribute itself).
TEST_F(AtomicUnwritable, read_only_target_is_refused_at_open_with_eacces_as_fopen_refuses_it) {
  write_file(path("f"), pattern(10));
  ASSERT_TRUE(SetFileAttributesW(widen(path("f")).c_str(), FILE_ATTRIBUTE_READONLY)) << "error " << GetLastError();
  errno = 0;
  EXPECT_EQ(nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(path("f")), pattern(10));
  // Windows also refuses to delete a read-only file, so the attribute is cleared for the cleanup.
  SetFileAttributesW(widen(path("f")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(AtomicUnwritable, read_only_mount_is_refused_at_open_with_erofs_even_for_root) {
  GTEST_SKIP() << "Windows has no read-only bind mounts";
}

#else

TEST_F(AtomicUnwritable, directory_without_write_permission_is_refused_at_open_with_eacces) {
  ASSERT_EQ(chmod(dir().c_str(), 0555), 0);
  write_file(path("f"), pattern(10));  // root may still write here; nobody may not
  // The child answers through its exit code, as an EXPECT that failed there would be recorded only
  // in the child's memory: 1 means the open succeeded, 2 that errno was wrong.
  const ChildResult child = as_unprivileged([&] {
    errno = 0;
    if (nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    return errno == EACCES ? 0 : 2;
  });
  // Restored before the skip below, so that a skipped run also leaves a directory that can be
  // emptied.
  chmod(dir().c_str(), 0700);
  if (child.exit_code == child_skipped) GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(path("f")), pattern(10));
}

// Mode 1 can write there; mode 6 cannot keep its promise there (the
// directory can be neither synced after the rename nor searched for stale
// temporary files), so it refuses rather than save with less.
TEST_F(AtomicUnwritable, directory_writable_but_not_readable_is_refused_at_open_with_eacces) {
  write_file(path("f"), pattern(10));
  // Anyone may write f itself, so only the directory's mode is left as a reason to refuse.
  ASSERT_EQ(chmod(path("f").c_str(), 0666), 0) << "errno " << errno;
  // For others, 3 is write and search without read: names can be created and opened, but not
  // listed.
  ASSERT_EQ(chmod(dir().c_str(), 0733), 0) << "errno " << errno;
  const ChildResult child = as_unprivileged([&] {
    if (access(dir().c_str(), R_OK) == 0) return child_skipped;  // the user owns the directory
    // Shows that a plain open for writing works here. "wb" empties f, so the end of the test
    // checks the names but not the content.
    FILE *plain = std::fopen(path("f").c_str(), "wb");
    if (!plain) return 3;
    std::fclose(plain);
    errno = 0;
    if (nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    if (errno != EACCES) return 2;
    errno = 0;
    // The same refusal must come when there is no target yet; the listing at the end shows that
    // "new" was not created.
    if (nbio_open(path("new").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 4;
    return errno == EACCES ? 0 : 5;
  });
  chmod(dir().c_str(), 0700);
  if (child.exit_code == child_skipped) GTEST_SKIP() << "no user for whom the directory is write-only";
  EXPECT_EQ(child.exit_code, 0) << "1, 4: opened; 2, 5: another errno; 3: mode 1's fopen failed";
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

TEST_F(AtomicUnwritable, read_only_target_is_refused_at_open_with_eacces_as_fopen_refuses_it) {
  write_file(path("f"), pattern(10));
  ASSERT_EQ(chmod(path("f").c_str(), 0444), 0);
  // The directory allows everything, and a rename needs no write permission on the file it
  // replaces, so the refusal has to come from a check of f's own mode.
  ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
  const ChildResult child = as_unprivileged([&] {
    if (std::fopen(path("f").c_str(), "wb") != nullptr) return child_skipped;  // the user owns f
    errno = 0;
    if (nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    return errno == EACCES ? 0 : 2;
  });
  chmod(dir().c_str(), 0700);
  if (child.exit_code == child_skipped) GTEST_SKIP() << "no user for whom f is read-only";
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

TEST_F(AtomicUnwritable, read_only_mount_is_refused_at_open_with_erofs_even_for_root) {
  ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
  write_file(path("ro/f"), pattern(10));
  const std::string ro = path("ro");
  const ChildResult child = run_with_private_mounts([&] {
    if (mount(ro.c_str(), ro.c_str(), "none", MS_BIND, nullptr) != 0) return child_skipped;
    // A second call is needed because Linux ignores the read-only flag when a bind mount is first
    // made. The remount then applies it to this mount alone, and it binds root too, unlike
    // permission bits.
    if (mount("none", ro.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return child_skipped;
    errno = 0;
    if (nbio_open((ro + "/f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    if (errno != EROFS) return 2;
    errno = 0;
    if (nbio_open((ro + "/new").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 3;
    return errno == EROFS ? 0 : 4;
  });
  if (child.exit_code == child_skipped) GTEST_SKIP() << "cannot make a read-only bind mount (needs root)";
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(entries(ro), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(ro + "/f"), pattern(10));
}

#endif
