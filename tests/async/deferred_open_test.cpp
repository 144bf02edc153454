// NBIO_DEFER_OPEN: nbio_open hands the open to the engine and returns a
// handle at once. The rules pinned here: a failed open ends the first
// transfer (or the first call of a handle not begun) with its errno and
// creates nothing; a begin before the answer runs once it comes; a cancel
// or a free before the answer leaves nothing behind; a mode-1 file is
// emptied by the engine's open, even when the handle is freed first; a
// relative name is the one nbio_open saw; and a child of fork() opens its
// copy again on its own. Every handle is async, on whichever engine this
// run picked.
#include "../atomic/atomic_support.hpp"
#include "../support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace nbio_test;

namespace {

constexpr unsigned deferred = NBIO_ASYNC | NBIO_DEFER_OPEN;

bool writes(unsigned mode) {
  return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE || mode == NBIO_MODE_WRITE_ATOMIC;
}

void begin(nbio_t *h, unsigned mode) {
  if (writes(mode)) nbio_begin_write(h);
  else nbio_begin_read(h);
}

class DeferredOpen : public ScratchDir {};

struct FailedOpen {
  const char *name;
  const char *file;  // in the scratch directory; "" for the directory itself
  unsigned mode;
  int error;
  bool posix_only;
};

void PrintTo(const FailedOpen &f, std::ostream *os) { *os << f.name; }

const FailedOpen failed_opens[] = {
    {"missing_file_read", "missing", NBIO_MODE_READ, ENOENT, false},
    {"missing_file_read_whole", "missing", NBIO_MODE_READ_WHOLE, ENOENT, false},
    {"missing_folder_write", "missing/f", NBIO_MODE_WRITE, ENOENT, false},
    {"missing_folder_atomic", "missing/f", NBIO_MODE_WRITE_ATOMIC, ENOENT, false},
    {"directory_write", "", NBIO_MODE_WRITE, EISDIR, false},
    {"fifo_read", "fifo", NBIO_MODE_READ, ESPIPE, true},
    {"read_only_write", "read-only", NBIO_MODE_WRITE, EACCES, true},
};

class DeferredOpenFails : public DeferredOpen, public ::testing::WithParamInterface<FailedOpen> {
 protected:
  // Makes the case's file; empty when it can be made here, else why not.
  std::string prepare(const FailedOpen &f) {
#ifdef _WIN32
    if (f.posix_only) return "needs POSIX files";
#else
    if (std::strcmp(f.file, "fifo") == 0 && mkfifo(path(f.file).c_str(), 0600) != 0) return "mkfifo failed";
    if (std::strcmp(f.file, "read-only") == 0) {
      if (geteuid() == 0) return "root writes read-only files";
      write_file(path(f.file), pattern(10));
      if (chmod(path(f.file).c_str(), 0444) != 0) return "chmod failed";
    }
#endif
    return "";
  }
  std::string name_of(const FailedOpen &f) { return *f.file ? path(f.file) : dir(); }
};

}  // namespace

// The open's errno ends the first transfer, and every later begin; nothing
// is created, and the handle is freed as any other.
TEST_P(DeferredOpenFails, first_transfer_ends_with_the_opens_errno) {
  const FailedOpen &f = GetParam();
  const std::string why = prepare(f);
  if (!why.empty()) GTEST_SKIP() << why;
  const auto before = entries(dir());
  nbio_t *h = nbio_open(name_of(f).c_str(), f.mode | deferred);
  ASSERT_NE(h, nullptr) << f.name << ": the open failed at once: " << open_error();
  EXPECT_TRUE(nbio_is_async(h));
  begin(h, f.mode);
  ASSERT_GT(iterate_to_end(h), 0) << f.name << ": still busy";
  EXPECT_EQ(nbio_get_error(h), f.error) << f.name << ": " << errno_name(nbio_get_error(h));
  begin(h, f.mode);
  ASSERT_GT(iterate_to_end(h), 0) << f.name << ": the second begin is still busy";
  EXPECT_EQ(nbio_get_error(h), f.error) << f.name << ", second begin: " << errno_name(nbio_get_error(h));
  nbio_free(h);
  EXPECT_EQ(entries(dir()), before) << f.name << ": the failed open created something";
}

// Not begun, the handle learns of the failure at its first call that finds
// the open answered.
TEST_P(DeferredOpenFails, first_call_of_a_handle_not_begun_reports_the_opens_errno) {
  const FailedOpen &f = GetParam();
  const std::string why = prepare(f);
  if (!why.empty()) GTEST_SKIP() << why;
  nbio_t *h = nbio_open(name_of(f).c_str(), f.mode | deferred);
  ASSERT_NE(h, nullptr) << f.name << ": the open failed at once: " << open_error();
  ASSERT_GT(iterate_to_end(h), 0) << f.name << ": the open was never answered";
  EXPECT_EQ(nbio_get_error(h), f.error) << f.name << ": " << errno_name(nbio_get_error(h));
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeferredOpenFails, ::testing::ValuesIn(failed_opens),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeferredOpen, needs_the_async_flag) {
  errno = 0;
  // Parenthesised: the suite's macro would add NBIO_ASYNC.
  EXPECT_EQ((nbio_open)(path("f").c_str(), NBIO_MODE_WRITE | NBIO_DEFER_OPEN), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(file_exists(path("f")));
}

// A begin before the answer runs once the open is answered; until then the
// buffer is withheld. Loads and saves in every mode end exact.
TEST_F(DeferredOpen, begin_before_the_answer_runs_once_it_comes) {
  const auto content = pattern(300000, 3);
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WHOLE, NBIO_MODE_READ_WRITE}) {
    write_file(path("f"), content);
    nbio_t *h = nbio_open(path("f").c_str(), mode | deferred);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    nbio_begin_read(h);
    EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr) << "mode " << mode << ": the buffer of a busy handle";
    ASSERT_GT(iterate_to_end(h), 0) << "mode " << mode << ": still busy";
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode << ": " << errno_name(nbio_get_error(h));
    EXPECT_EQ(buffer_of(h), content) << "mode " << mode;
    nbio_free(h);
  }
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE, NBIO_MODE_WRITE_ATOMIC}) {
    write_file(path("g"), pattern(10, 9));
    nbio_t *h = nbio_open(path("g").c_str(), mode | deferred);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    // A resize before the answer gives the buffer its length, as after it.
    nbio_resize(h, content.size());
    size_t len = 0;
    auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, &len));
    ASSERT_NE(data, nullptr) << "mode " << mode;
    ASSERT_EQ(len, content.size()) << "mode " << mode;
    std::memcpy(data, content.data(), len);
    nbio_begin_write(h);
    ASSERT_GT(iterate_to_end(h), 0) << "mode " << mode << ": still busy";
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode << ": " << errno_name(nbio_get_error(h));
    nbio_free(h);
    EXPECT_EQ(read_file(path("g")), content) << "mode " << mode;
    EXPECT_EQ(entries(dir()).size(), 2u) << "mode " << mode << ": a temporary file was left";
  }
}

// A read begun before the answer and cancelled leaves nothing of itself to
// a read begun later: the engine may have read the file with its open, but
// the later read gives the file as it is at its own begin. The file is
// rewritten in place between the two, after the open was answered (and not
// yet taken up), its length kept.
TEST_F(DeferredOpen, read_cancelled_before_the_answer_leaves_no_older_bytes_to_the_next) {
  const auto before = pattern(200000, 7), after = pattern(200000, 8);
  for (int round = 0; round < 5; ++round) {
    write_file(path("f"), before);
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | deferred);
    ASSERT_NE(h, nullptr) << "round " << round << ": " << open_error();
    nbio_begin_read(h);
    nbio_wait(h, 1000);
    nbio_cancel(h);
    FILE *f = std::fopen(path("f").c_str(), "r+b");
    ASSERT_NE(f, nullptr) << "round " << round << ": " << errno_name(errno);
    ASSERT_EQ(std::fwrite(after.data(), 1, after.size(), f), after.size()) << "round " << round;
    ASSERT_EQ(std::fclose(f), 0) << "round " << round << ": " << errno_name(errno);
    nbio_begin_read(h);
    ASSERT_GT(iterate_to_end(h), 0) << "round " << round << ": still busy";
    EXPECT_EQ(nbio_get_error(h), 0) << "round " << round << ": " << errno_name(nbio_get_error(h));
    EXPECT_TRUE(buffer_of(h) == after) << "round " << round << ": the bytes from before the rewrite";
    nbio_free(h);
  }
}

// A cancel or a free before the answer, the handle begun or not, leaves
// nothing of the open behind: no temporary file, no descriptor the caller
// can see. A mode-1 file is emptied all the same, by the engine's open.
TEST_F(DeferredOpen, cancel_or_free_before_the_answer_leaves_nothing_behind) {
  for (bool begun : {false, true}) {
    for (bool cancelled : {false, true}) {
      // A busy handle is freed only after a cancel.
      if (begun && !cancelled) continue;
      const std::string step = std::string(begun ? "begun" : "not begun") + (cancelled ? ", cancelled" : "");
      write_file(path("target"), pattern(5000, 1));
      nbio_t *save = nbio_open(path("target").c_str(), NBIO_MODE_WRITE_ATOMIC | deferred);
      ASSERT_NE(save, nullptr) << step << ": " << open_error();
      if (begun) nbio_begin_write(save);
      if (cancelled) {
        nbio_cancel(save);
        EXPECT_EQ(nbio_get_error(save), 0) << step;
      }
      nbio_free(save);
      EXPECT_TRUE(eventually([&] { return entries(dir()).size() == 1; })) << step << ": a temporary file stayed";
      EXPECT_EQ(read_file(path("target")), pattern(5000, 1)) << step << ": the mode-6 target changed";

      nbio_t *rewrite = nbio_open(path("target").c_str(), NBIO_MODE_WRITE | deferred);
      ASSERT_NE(rewrite, nullptr) << step << ": " << open_error();
      if (begun) nbio_begin_write(rewrite);
      if (cancelled) nbio_cancel(rewrite);
      nbio_free(rewrite);
      EXPECT_TRUE(eventually([&] { return read_file(path("target")).empty(); }))
          << step << ": the mode-1 file was never emptied";
    }
  }
}

// A free before the answer, at whichever step the engine's open has come
// to, closes all that open made: the process holds the descriptors it held
// before, and each mode-1 file is emptied all the same. The handles are
// freed after 0 to 15 calls each, so some are freed with the open not yet
// made, some with the file open and not yet measured, some opened. A
// quarter of them have a read begun and cancelled first, which an engine
// may be making with the open: what it read goes too (the sanitizer and
// valgrind runs see a block left over).
TEST_F(DeferredOpen, free_at_any_step_of_the_open_leaves_no_descriptor) {
  constexpr int handles = 32;
  write_file(path("f"), pattern(70000, 2));
  const long before = descriptors_beside_the_engine(path("engine_probe"));
  if (before < 0) GTEST_SKIP() << "this system does not say how many descriptors a process holds";
  for (int calls = 0; calls < 16; ++calls) {
    std::vector<nbio_t *> opened;
    for (int i = 0; i < handles; ++i) {
      const bool rewrite = i % 2 == 1;
      const std::string file = rewrite ? path("w" + std::to_string(i)) : path("f");
      if (rewrite) write_file(file, pattern(100, 3));
      nbio_t *h = nbio_open(file.c_str(), (rewrite ? NBIO_MODE_WRITE : NBIO_MODE_READ) | deferred);
      ASSERT_NE(h, nullptr) << file << ", " << calls << " calls: " << open_error();
      if (i % 4 == 2) nbio_begin_read(h);
      opened.push_back(h);
    }
    for (int call = 0; call < calls; ++call)
      for (int i = 0; i < handles; ++i) nbio_iterate(opened[static_cast<size_t>(i)]);
    for (nbio_t *h : opened) {
      nbio_cancel(h);
      nbio_free(h);
    }
    long held = -1;
    EXPECT_TRUE(eventually([&] { return (held = open_descriptors()) == before; }))
        << "freed after " << calls << " calls each: " << held << " descriptors held, " << before << " before";
    for (int i = 1; i < handles; i += 2)
      EXPECT_TRUE(eventually([&] { return read_file(path("w" + std::to_string(i))).empty(); }))
          << "w" << i << ", freed after " << calls << " calls: never emptied";
  }
}

#ifndef _WIN32
// The name is resolved as nbio_open saw it: a chdir after the call, before
// the engine opens, changes nothing.
TEST_F(DeferredOpen, relative_name_is_the_one_nbio_open_saw) {
  const auto content = pattern(100000, 4);
  write_file(path("f"), content);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0) << errno_name(errno);
  write_file(path("elsewhere/f"), pattern(10, 5));
  const ChildResult child = run_in_child([&] {
    alarm(30);
    if (chdir(dir().c_str()) != 0) _exit(1);
    nbio_t *h = nbio_open("f", NBIO_MODE_READ | deferred);
    if (!h) _exit(2);
    if (chdir("elsewhere") != 0) _exit(1);
    nbio_begin_read(h);
    if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0) _exit(3);
    if (buffer_of(h) != content) _exit(4);
    nbio_free(h);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "exit " << child.exit_code << ", signal " << child.signal
      << " (1 chdir, 2 open, 3 load, 4 the bytes of the file in the new working directory)";
}

// A fork() while the open is on the engine: the child opens its copy again
// on its own and loads it exact, and the parent's load ends exact.
TEST_F(DeferredOpen, fork_while_the_open_is_on_the_engine) {
  const auto content = pattern(2 << 20, 6);
  write_file(path("f"), content);
  for (int round = 0; round < 5; ++round) {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | deferred);
    ASSERT_NE(h, nullptr) << open_error();
    const ChildResult child = run_in_child([&] {
      alarm(30);
      nbio_begin_read(h);
      if (iterate_to_end(h) < 1 || nbio_get_error(h) != 0) _exit(1);
      if (buffer_of(h) != content) _exit(2);
      nbio_free(h);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0)
        << "round " << round << ": exit " << child.exit_code << ", signal " << child.signal
        << " (1 load, 2 bytes; the watchdog's SIGALRM: a hang)";
    nbio_begin_read(h);
    ASSERT_GT(iterate_to_end(h), 0) << "round " << round << ": the parent's load is still busy";
    EXPECT_EQ(nbio_get_error(h), 0) << "round " << round << ": " << errno_name(nbio_get_error(h));
    EXPECT_EQ(buffer_of(h), content) << "round " << round;
    nbio_free(h);
  }
}
#endif
