// Failures part-way through a save: the target stays as it was, the error
// is reported, and the temporary file goes.
#include "atomic_support.hpp"

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

using namespace nbio_test;

class AtomicFault : public ScratchDir {};

#ifdef _WIN32

TEST_F(AtomicFault, disk_full_part_way_keeps_the_target_reports_enospc_and_leaves_no_temporary_file) {
  GTEST_SKIP() << "a small volume to fill needs administrator rights on Windows (and cannot be had under Wine)";
}

TEST_F(AtomicFault, file_size_limit_part_way_fails_with_efbig_and_a_retry_on_the_same_handle_succeeds) {
  GTEST_SKIP() << "Windows has no per-process limit on file size";
}

TEST_F(AtomicFault, write_that_cannot_create_its_temporary_file_fails_at_once_and_keeps_the_target) {
  GTEST_SKIP() << "Windows has no read-only bind mount; write_whose_directory_is_gone covers a failed creation";
}

#else

namespace {

unsigned long long free_blocks(const std::string &dir) {
  struct statvfs vfs {};
  return statvfs(dir.c_str(), &vfs) == 0 ? vfs.f_bfree : 0;
}

}  // namespace

// The old 400 KiB and the new 700 KiB fit the 1 MiB file system one at a time
// but not side by side, as a replacement needs them.
TEST_F(AtomicFault, disk_full_part_way_keeps_the_target_reports_enospc_and_leaves_no_temporary_file) {
  const std::string disk = path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  const ChildResult child = run_with_private_mounts([&] {
    if (!mount_tmpfs(disk, 1 << 20)) return child_skipped;
    const std::string target = disk + "/f";
    write_file(target, pattern(400 << 10, 1));
    const unsigned long long free_before = free_blocks(disk);
    nbio_t *h = open_atomic_filled(target, pattern(700 << 10, 2));
    if (!h) return 1;
    nbio_begin_write(h);
    const int calls = iterate_to_end(h);
    if (async_run ? calls < 1 : calls < 2 || calls > atomic_calls(700 << 10)) return 2;
    if (nbio_get_error(h) != ENOSPC) return 3;
    if (nbio_get_ptr(h, nullptr) == nullptr) return 4;
    if (entries(disk) != std::vector<std::string>{"f"}) return 5;
    if (read_file(target) != pattern(400 << 10, 1)) return 6;
    nbio_begin_write(h);
    iterate_to_end(h);
    if (nbio_get_error(h) != ENOSPC) return 7;
    nbio_free(h);
    if (entries(disk) != std::vector<std::string>{"f"}) return 8;
    // The name is gone when nbio_free returns; the ring's last reference to
    // the file, and so its blocks, may go a moment later, on the engine's
    // thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (free_blocks(disk) != free_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (free_blocks(disk) != free_before) return 9;
    return read_file(target) == pattern(400 << 10, 1) ? 0 : 10;
  });
  if (child.exit_code == child_skipped) GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(AtomicFault, file_size_limit_part_way_fails_with_efbig_and_a_retry_on_the_same_handle_succeeds) {
  write_file(path("f"), pattern(1000, 1));
  const ChildResult child = run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto content = pattern(300000, 2);
    nbio_t *h = open_atomic_filled(path("f"), content);
    nbio_begin_write(h);
    if (!calls_are(iterate_to_end(h), 2) || nbio_get_error(h) != EFBIG) _exit(1);
    if (entries(dir()) != std::vector<std::string>{"f"}) _exit(2);
    if (read_file(path("f")) != pattern(1000, 1)) _exit(3);
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_FSIZE, &limit);
    nbio_begin_write(h);
    if (!calls_are(iterate_to_end(h), atomic_calls(content.size())) || nbio_get_error(h) != 0) _exit(4);
    nbio_free(h);
    _exit(read_file(path("f")) == content && entries(dir()).size() == 1 ? 0 : 5);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

// On the stream calls the begin meets the failure; on an engine the begin
// only makes the handle busy, and the step that asked for the file ends the
// write.
TEST_F(AtomicFault, write_that_cannot_create_its_temporary_file_fails_at_once_and_keeps_the_target) {
  const std::string sub = path("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const ChildResult child = run_with_private_mounts([&] {
    if (mount(sub.c_str(), sub.c_str(), "none", MS_BIND, nullptr) != 0) return child_skipped;
    const auto first = pattern(1000, 1);
    nbio_t *h = open_atomic_filled(sub + "/f", first);
    nbio_begin_write(h);
    if (!calls_are(iterate_to_end(h), atomic_calls(first.size()))) return 1;
    // EBUSY here would mean the idle handle still holds a file open for writing.
    if (mount("none", sub.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return 6;
    nbio_begin_write(h);
    if (nbio_get_error(h) != (async_run ? 0 : EROFS)) return 2;
    if (async_run && nbio_get_ptr(h, nullptr) != nullptr) return 7;
    if (!ends_transfer(h) || nbio_get_error(h) != EROFS) return 3;
    if (nbio_get_ptr(h, nullptr) == nullptr) return 4;
    nbio_free(h);
    return read_file(sub + "/f") == first && entries(sub).size() == 1 ? 0 : 5;
  });
  if (child.exit_code == child_skipped) GTEST_SKIP() << "cannot remount a bind mount read-only (needs root)";
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << "1 first save, 2 error at the begin, 3 error at the end, 4 buffer withheld, "
                                   "5 target or temporary file, 6 remount, 7 an async begin left the handle idle";
}

#endif

// The handle keeps no file open between saves: the target can be swapped
// for a directory while the save runs, which no rename may replace.
TEST_F(AtomicFault, rename_that_fails_ends_the_save_with_its_errno_and_removes_the_temporary_file) {
  write_file(path("f"), pattern(1000, 1));
  nbio_t *h = open_atomic_filled(path("f"), pattern(100000, 2));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  ASSERT_TRUE(std::filesystem::remove(path("f")));
  ASSERT_TRUE(std::filesystem::create_directory(path("f")));
  EXPECT_TRUE(calls_are(iterate_to_end(h), atomic_calls(100000) - 1));
  EXPECT_EQ(nbio_get_error(h), EISDIR);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{"f"});
  nbio_free(h);
  EXPECT_TRUE(std::filesystem::is_directory(path("f")));
}

// The temporary file is made at each save, beside the target: when its
// directory has gone, the write fails at once (on an engine, at the step
// that asked for the file) and makes nothing.
TEST_F(AtomicFault, write_whose_directory_is_gone_fails_at_once_with_enoent) {
  const std::string sub = path("sub");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  const auto first = pattern(1000, 1);
  nbio_t *h = open_atomic_filled(sub + "/f", first);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  ASSERT_TRUE(calls_are(iterate_to_end(h), atomic_calls(first.size())));
  ASSERT_EQ(std::filesystem::remove_all(sub), 2u);
  nbio_begin_write(h);
  EXPECT_EQ(nbio_get_error(h), async_run ? 0 : ENOENT) << "at the begin";
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), ENOENT) << "after the call that ends it";
  EXPECT_EQ(buffer_of(h), first);
  nbio_free(h);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{});
}
