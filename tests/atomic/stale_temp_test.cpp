// Temporary files that dead saves left behind go with the next open of the
// same target; those of saves still running stay, whoever runs them.

#include "atomic_support.hpp"

#ifdef _WIN32
#include "job_process.hpp"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace nbio_test;

namespace {

// Checks which temporary files an open in NBIO_MODE_WRITE_ATOMIC deletes beside its target. One
// test plants the look-alike names of a table, opens and frees a handle, and compares the whole
// directory with what should stay. The others halt a save partway, in this process or in a second
// one, open the same target again and look for the halted save's temporary file before letting it
// finish. A pair of events on Windows, and a pair of pipes elsewhere, holds the second process at
// that point.
struct Leftover {
  const char *name;  // beside the target "f"
  // True when the next open of "f" has to delete the file.
  bool swept;
};

// Only the names a save of "f" gives its temporary files are touched. On
// Windows a name in capitals is the same file as in small letters.
const Leftover leftovers[] = {
    {".f.0123456789abcdef.tmp", true},
    {".f.fedcba9876543210.tmp", true},
#ifndef _WIN32
    {".f.0123456789ABCDEF.tmp", false},
#endif
    {".f.0123456789abcde.tmp", false},
    {".f.0123456789abcdef0.tmp", false},
    {".f.0123456789abcdef.tmp~", false},
    {".g.0123456789abcdef.tmp", false},
    {".ff.0123456789abcdef.tmp", false},
    {"f.0123456789abcdef.tmp", false},
};

// The length 23 is ".f." (3), sixteen digits and ".tmp" (4). Neither the digits nor the ending is
// checked, which is enough in directories that hold just the target and its saves' files.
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
  // Neither a directory nor a link is a save's.
  ASSERT_TRUE(std::filesystem::create_directory(path(".f.00000000000000aa.tmp")));
  // The name itself matches the pattern in full, so being a directory is the one thing that spares
  // it.
  kept.push_back(".f.00000000000000aa.tmp");
  const std::string no_link = make_symlink("f", path(".f.00000000000000bb.tmp"));
  // An empty string means the link was made; otherwise it holds the reason, and the case is left
  // out and reported at the end.
  if (no_link.empty()) kept.push_back(".f.00000000000000bb.tmp");
  // The lists are compared element by element, so this one must be in the sorted order of the
  // listing.
  std::sort(kept.begin(), kept.end());

  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(h, nullptr) << open_error();
  // The handle's own temporary file goes here, so the listing below must equal the kept names
  // exactly.
  nbio_free(h);
  EXPECT_EQ(entries(dir()), kept);
  EXPECT_EQ(read_file(path("f")), pattern(10));
  if (!no_link.empty()) std::printf("the case of a link was left out: %s\n", no_link.c_str());
}

TEST_F(AtomicStaleTemp, running_save_of_another_handle_keeps_its_temporary_file) {
  const auto content = pattern(300000, 3);
  nbio_t *running = open_atomic_filled(path("f"), content);
  ASSERT_NE(running, nullptr) << open_error();
  nbio_begin_write(running);
  // The save must still be running after this step, or there would be no live temporary file for
  // the second open to spare.
  ASSERT_FALSE(nbio_iterate(running));
  const auto before = temps_of_f(dir());
  ASSERT_EQ(before.size(), 1u);

  nbio_t *other = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  ASSERT_NE(other, nullptr) << open_error();
  auto during = temps_of_f(dir());
  // Looks for the one name and not for a count, because the second handle may have a temporary
  // file of its own.
  EXPECT_TRUE(std::find(during.begin(), during.end(), before[0]) != during.end())
      << before[0] << " of the running save was removed by another handle's open";
  nbio_free(other);

  // One call fewer than a whole save, as one was already made before the second open.
  EXPECT_TRUE(calls_are(iterate_to_end(running), atomic_calls(content.size()) - 1));
  EXPECT_EQ(nbio_get_error(running), 0);
  nbio_free(running);
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

#ifdef _WIN32

namespace {

// The other process's save: opens, moves one step, says so through the
// event `ready`, waits for the event `go`, then finishes; 0 once saved.
int waiting_save(const std::vector<std::string> &args) {
  if (args.size() != 4) return 4;
  // The content is rebuilt from its length, so the pattern's second argument must match the one
  // the parent test compares with.
  nbio_t *h = open_atomic_filled(args[0], pattern(std::stoul(args[1]), 4));
  if (!h) return 1;
  nbio_begin_write(h);
  nbio_iterate(h);
  // Each failure has its own exit code: 1 for the open, 2 for the handoff, 3 for the save and 4
  // for a wrong argument count.
  if (!ready_then_wait(args[2], args[3])) return 2;
  while (!nbio_iterate(h)) {
  }
  const int error = nbio_get_error(h);
  nbio_free(h);
  return error == 0 ? 0 : 3;
}

// The name must equal the one the test passes to start_job.
const JobEntry waiting_save_entry("waiting-save", waiting_save);

}  // namespace

TEST_F(AtomicStaleTemp, running_save_of_another_process_keeps_its_temporary_file) {
  const Handoff handoff("save");
  ASSERT_TRUE(handoff.made()) << "error " << GetLastError();
  const auto content = pattern(300000, 4);
  HANDLE other = start_job("waiting-save", {path("f"), std::to_string(content.size()), handoff.ready_name(), handoff.go_name()});
  ASSERT_NE(other, nullptr) << "error " << GetLastError();
  // A failure is only noted here and asserted after the wait, so that the other process is still
  // released and waited for.
  const bool started = handoff.wait_ready(other);
  const auto before = temps_of_f(dir());
  std::vector<std::string> during;
  if (started) {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
    EXPECT_NE(h, nullptr) << open_error();
    during = temps_of_f(dir());
    nbio_free(h);
  }
  handoff.go();
  const int status = wait_for_job(other);
  ASSERT_TRUE(started) << "the saving process did not start, exit code " << status;
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(std::find(during.begin(), during.end(), before[0]) != during.end())
      << before[0] << " of the other process's running save was removed";
  EXPECT_EQ(status, 0) << "the other save failed";
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

#else

// The other process opens, starts its save and waits; this one opens the
// same target; then the other finishes.
TEST_F(AtomicStaleTemp, running_save_of_another_process_keeps_its_temporary_file) {
  // The child reports on `ready` and the parent answers on `go`.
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
    // Leaves by _exit so the forked copy never runs the rest of the test or the fixture's
    // clean-up, which would hit the directory the parent is using.
    _exit(error == 0 ? 0 : 3);
  }
  // With the parent's write end closed, the read below returns 0 if the child dies early;
  // otherwise it would block forever.
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the saving process did not start";
  const auto before = temps_of_f(dir());
  ASSERT_EQ(before.size(), 1u);

  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE_ATOMIC);
  // Does not end the test on failure, so control still reaches the write that lets the child go
  // on.
  EXPECT_NE(h, nullptr) << open_error();
  const auto during = temps_of_f(dir());
  nbio_free(h);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  // Waits for the child to end before the target is read, since its rename may not have happened
  // until then.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(ready[0]);
  close(go[1]);
  EXPECT_TRUE(std::find(during.begin(), during.end(), before[0]) != during.end())
      << before[0] << " of the other process's running save was removed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other save failed, status " << status;
  EXPECT_EQ(read_file(path("f")), content);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
}

#endif
