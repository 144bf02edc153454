// What open refuses: targets that are no regular file, names that lead
// nowhere, and directories or files the process may not write.

#include "atomic_support.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

using namespace nbio_test;

namespace {

struct Refusal {
  const char *name;
  void (*prepare)(const std::string &dir);
  const char *open_as;  // relative to the scratch directory unless absolute
  int error;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

void nothing(const std::string &) {}
void make_dir(const std::string &dir) { mkdir((dir + "/d").c_str(), 0755); }
void make_fifo(const std::string &dir) { mkfifo((dir + "/fifo").c_str(), 0644); }
void make_file(const std::string &dir) { write_file(dir + "/f", pattern(10)); }
void make_loop(const std::string &dir) {
  symlink("b", (dir + "/a").c_str());
  symlink("a", (dir + "/b").c_str());
}
void make_link_to_dir(const std::string &dir) {
  make_dir(dir);
  symlink("d", (dir + "/l").c_str());
}

const Refusal refusals[] = {
    {"directory", make_dir, "d", EISDIR},
    {"trailing_slash", nothing, "x/", EISDIR},
    {"final_dot", nothing, ".", EISDIR},
    {"final_dot_dot", nothing, "..", EISDIR},
    {"link_to_a_directory", make_link_to_dir, "l", EISDIR},
    {"device", nothing, "/dev/null", EINVAL},
    {"fifo", make_fifo, "fifo", ESPIPE},
    {"missing_directory", nothing, "nodir/f", ENOENT},
    {"file_used_as_a_directory", make_file, "f/x", ENOTDIR},
    {"symbolic_link_loop", make_loop, "a", ELOOP},
};

}  // namespace

class AtomicRefusal : public ScratchDir, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AtomicRefusal, open_fails_with_errno_and_creates_nothing) {
  GetParam().prepare(dir());
  const auto before = entries(dir());
  const std::string name = GetParam().open_as;
  errno = 0;
  EXPECT_EQ(nbio_open(name[0] == '/' ? name.c_str() : path(name).c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(entries(dir()), before);
}

INSTANTIATE_TEST_SUITE_P(Targets, AtomicRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AtomicRefusalElsewhere, empty_name_fails_with_enoent_as_fopen_does) {
  errno = 0;
  EXPECT_EQ(nbio_open("", NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Paths are kept in buffers of PATH_MAX bytes: a name, or a link's text
// joined to its directory, that does not fit is refused, not cut.
TEST(AtomicRefusalElsewhere, path_of_path_max_bytes_fails_with_enametoolong) {
  const std::string name(PATH_MAX, 'a');
  errno = 0;
  EXPECT_EQ(nbio_open(name.c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

class AtomicLongLink : public ScratchDir {};

TEST_F(AtomicLongLink, link_whose_resolved_path_exceeds_path_max_fails_with_enametoolong) {
  const std::string text(PATH_MAX - 2, 'b');
  ASSERT_EQ(symlink(text.c_str(), path("l").c_str()), 0) << "errno " << errno;
  errno = 0;
  EXPECT_EQ(nbio_open(path("l").c_str(), NBIO_MODE_WRITE_ATOMIC), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"l"});
}

TEST(AtomicRefusalElsewhere, dev_null_stays_a_device) {
  EXPECT_EQ(nbio_open("/dev/null", NBIO_MODE_WRITE_ATOMIC), nullptr);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

class AtomicUnwritable : public ScratchDir {
 protected:
  // Runs `body` in a child as an unprivileged user: root drops to nobody,
  // anyone else stays who they are.
  ChildResult as_unprivileged(const std::function<int()> &body) {
    return run_in_child([&] {
      if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
        _exit(child_skipped);
      _exit(body());
    });
  }
};

TEST_F(AtomicUnwritable, directory_without_write_permission_is_refused_at_open_with_eacces) {
  ASSERT_EQ(chmod(dir().c_str(), 0555), 0);
  write_file(path("f"), pattern(10));  // root may still write here; nobody may not
  const ChildResult child = as_unprivileged([&] {
    errno = 0;
    if (nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    return errno == EACCES ? 0 : 2;
  });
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
  ASSERT_EQ(chmod(path("f").c_str(), 0666), 0) << "errno " << errno;
  ASSERT_EQ(chmod(dir().c_str(), 0733), 0) << "errno " << errno;
  const ChildResult child = as_unprivileged([&] {
    if (access(dir().c_str(), R_OK) == 0) return child_skipped;  // the user owns the directory
    FILE *plain = std::fopen(path("f").c_str(), "wb");
    if (!plain) return 3;
    std::fclose(plain);
    errno = 0;
    if (nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC) != nullptr) return 1;
    if (errno != EACCES) return 2;
    errno = 0;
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
