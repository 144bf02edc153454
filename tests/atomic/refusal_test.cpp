// What open refuses: targets that are no regular file, names that lead
// nowhere, and directories or files the process may not write.

#include "atomic_support.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
