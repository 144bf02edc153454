// Temporary files that dead saves left behind go with the next open of the
// same target; those of saves still running stay, whoever runs them.

#include "atomic_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace nbio_test;

namespace {

struct Leftover {
  const char *name;  // beside the target "f"
  bool swept;
};

// Only the names a save of "f" gives its temporary files are touched.
const Leftover leftovers[] = {
    {".f.0123456789abcdef.tmp", true},
    {".f.fedcba9876543210.tmp", true},
    {".f.0123456789ABCDEF.tmp", false},
    {".f.0123456789abcde.tmp", false},
    {".f.0123456789abcdef0.tmp", false},
    {".f.0123456789abcdef.tmp~", false},
    {".g.0123456789abcdef.tmp", false},
    {".ff.0123456789abcdef.tmp", false},
    {"f.0123456789abcdef.tmp", false},
};

std::vector<std::string> temps_of_f(const std::string &dir) {
  std::vector<std::string> names = entries(dir);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string &n) { return n.rfind(".f.", 0) != 0 || n.size() != 23; }),
              names.end());
  return names;
}

}  // namespace

class AtomicStaleTemp : public ScratchDir {};

TEST_F(AtomicStaleTemp, open_removes_the_target_s_stale_temporary_files_and_nothing_else) {
  write_file(path("f"), pattern(10));
  std::vector<std::string> kept{"f"};
  for (const Leftover &l : leftovers) {
    write_file(path(l.name), pattern(100));
    if (!l.swept) kept.push_back(l.name);
  }
  ASSERT_EQ(mkdir(path(".f.00000000000000aa.tmp").c_str(), 0755), 0) << "errno " << errno;
  ASSERT_EQ(symlink("f", path(".f.00000000000000bb.tmp").c_str()), 0) << "errno " << errno;
  kept.push_back(".f.00000000000000aa.tmp");  // not a regular file: not a save's
  kept.push_back(".f.00000000000000bb.tmp");
  std::sort(kept.begin(), kept.end());

  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_free(h);
  EXPECT_EQ(entries(dir()), kept);
  EXPECT_EQ(read_file(path("f")), pattern(10));
}

TEST_F(AtomicStaleTemp, running_save_of_another_handle_keeps_its_temporary_file) {
  const auto content = pattern(300000, 3);
  nbio_t *running = open_atomic_filled(path("f"), content);
  ASSERT_NE(running, nullptr) << open_error();
  nbio_begin_write(running);
  ASSERT_FALSE(nbio_iterate(running));
  const auto before = temps_of_f(dir());
  ASSERT_EQ(before.size(), 1u);

  nbio_t *other = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(other, nullptr) << open_error();
  auto during = temps_of_f(dir());
  EXPECT_TRUE(std::find(during.begin(), during.end(), before[0]) != during.end())
      << before[0] << " of the running save was removed by another handle's open";
  nbio_free(other);

  EXPECT_TRUE(calls_are(iterate_to_end(running), atomic_calls(content.size()) - 1));
  EXPECT_EQ(nbio_get_error(running), 0);
  nbio_free(running);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

// The other process opens, starts its save and waits; this one opens the
// same target; then the other finishes.
TEST_F(AtomicStaleTemp, running_save_of_another_process_keeps_its_temporary_file) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const auto content = pattern(300000, 4);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "errno " << errno;
  if (pid == 0) {
    nbio_t *h = open_atomic_filled(path("f"), content);
    if (!h) _exit(1);
    nbio_begin_write(h);
    nbio_iterate(h);
    char byte = 'r';
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(2);
    while (!nbio_iterate(h)) {
    }
    const int error = nbio_get_error(h);
    nbio_free(h);
    _exit(error == 0 ? 0 : 3);
  }
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the saving process did not start";
  const auto before = temps_of_f(dir());
  ASSERT_EQ(before.size(), 1u);

  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  EXPECT_NE(h, nullptr) << open_error();
  const auto during = temps_of_f(dir());
  nbio_free(h);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(ready[0]);
  close(go[1]);
  EXPECT_TRUE(std::find(during.begin(), during.end(), before[0]) != during.end())
      << before[0] << " of the other process's running save was removed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other save failed, status " << status;
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}
