// A mode-6 save on a ring handle: its data move on the ring, and its sync,
// rename and directory sync on the workers, one after another in one job
// (the workers close the renamed file before the directory sync).
#include "../support.hpp"

#include <cerrno>
#include <filesystem>

using namespace nbio_test;

namespace {

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

class RingCommit : public ScratchDir {};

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

// The rename fails for real: the target became a directory that holds a
// file. The save ends with the kernel's errno and removes its temporary
// file; the directory is untouched.
TEST_F(RingCommit, rename_refused_by_the_kernel_ends_the_save_with_its_errno) {
  nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_ATOMIC | NBIO_ASYNC, pattern(100000, 5));
  ASSERT_NE(h, nullptr) << open_error();
  std::filesystem::create_directory(path("f"));
  write_file(path("f") + "/inside", pattern(10));
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), EISDIR);
  nbio_free(h);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"f"}) << "a temporary file was left";
  EXPECT_EQ(read_file(path("f") + "/inside"), pattern(10));
}
