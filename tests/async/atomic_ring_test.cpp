// A mode-6 save on an async handle: its commit calls (the start of the
// writeback, the sync, the rename) run on the ring, the directory sync,
// which first closes the renamed file, on the workers, and each failing one
// leaves what the stream's would.
#include "../support.hpp"
#include "completion_faults.hpp"

#include <cerrno>
#include <filesystem>

using namespace nbio_test;

namespace {

// The commit calls' completions reach the hook as request 0. A result
// replaced there does not undo what the kernel did, so the rename's failure
// is a real one, below.
struct CommitFault {
  const char *name;
  unsigned failing;  // which commit call fails, from 1; 0: none
  bool replaced;     // the target holds the new content afterwards
};

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

class RingCommit : public ScratchDir, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(RingCommit, each_commit_call_runs_on_the_engine_and_a_failing_one_leaves_what_the_stream_would) {
  const CommitFault c = GetParam();
  const auto old_content = pattern(5000, 1);
  const auto content = pattern(300000, 2);
  write_file(path("f"), old_content);
  unsigned commits = 0;
  CompletionFaults faults([&](unsigned request, int res, void *, size_t) {
    if (request != 0) return res;
    return ++commits == c.failing ? -EIO : res;
  });
  nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC, content);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_TRUE(nbio_is_async(h));
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0) << c.name;
  EXPECT_EQ(nbio_get_error(h), c.failing > 1 ? EIO : 0) << c.name;
  EXPECT_EQ(commits, c.failing == 2 ? 2u : 4u) << c.name << ": commit calls seen on the engine";
  nbio_free(h);
  EXPECT_EQ(read_file(path("f")), c.replaced ? content : old_content) << c.name;
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"f"}) << c.name << ": a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(Calls, RingCommit,
                         ::testing::Values(CommitFault{"none fails", 0, true},
                                           CommitFault{"the early writeback, which is advice, fails", 1, true},
                                           CommitFault{"the sync fails", 2, false},
                                           CommitFault{"the directory sync fails", 4, true}),
                         [](const auto &info) { return "call_" + std::to_string(info.param.failing); });

// A cancel while a commit call is in flight waits for it: then the rename
// either happened (new content) or not (old), and no temporary file stays,
// nor a descriptor of the renamed file, whichever call held it.
TEST_F(RingCommit, cancel_during_a_commit_call_waits_for_it) {
  const auto old_content = pattern(5000, 3);
  const auto content = pattern(200000, 4);
  [[maybe_unused]] const long before = descriptors_beside_the_engine(path("scratch"));
  for (int calls = 1; calls < 12; ++calls) {
    write_file(path("f"), old_content);
    nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC, content);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_write(h);
    bool over = false;
    for (int call = 0; call < calls && !over; ++call) over = nbio_iterate(h);
    nbio_cancel(h);
    nbio_free(h);
    const auto stored = read_file(path("f"));
    EXPECT_TRUE(stored == old_content || stored == content) << "cancelled after " << calls << " calls";
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"f"}) << "cancelled after " << calls << " calls";
#ifndef _WIN32
    // Windows counts every kernel handle, the pool's threads' too.
    EXPECT_EQ(open_descriptors(), before) << "descriptors left open, cancelled after " << calls << " calls";
#endif
  }
}

// The rename on the ring fails for real: the target became a directory that
// holds a file. The save ends with the kernel's errno and removes its
// temporary file; the directory is untouched.
TEST_F(RingCommit, rename_refused_by_the_kernel_ends_the_save_with_its_errno) {
  nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC, pattern(100000, 5));
  ASSERT_NE(h, nullptr) << open_error();
  std::filesystem::create_directory(path("f"));
  write_file(path("f") + "/inside", pattern(10));
  unsigned commits = 0;
  CompletionFaults faults([&](unsigned request, int res, void *, size_t) {
    commits += request == 0;
    return res;
  });
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), EISDIR);
  EXPECT_EQ(commits, 3u) << "the writeback, the sync and the rename ran on the ring";
  nbio_free(h);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"f"}) << "a temporary file was left";
  EXPECT_EQ(read_file(path("f") + "/inside"), pattern(10));
}
