// Transfers on the ring: the content, the withheld buffer, the progress and
// the ways a transfer ends. This program links a build of the library that
// puts every transfer on the ring in pieces of 16 KiB, so small files reach
// many requests in flight, refills and resubmissions.
#include "../support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

using namespace nbio_test;

namespace {

// The lengths below sit on and beside multiples of this: piece - 1 and piece fit in one piece,
// while 64 * piece + 1 leaves a last one of a single byte.
constexpr size_t piece = 16384;

// One case of a load or a save. mode comes without NBIO_ASYNC, which the tests add, and len is the
// size of the file or the buffer.
struct Load {
  unsigned mode;
  size_t len;
};

std::string describe(const Load &c) { return "mode " + std::to_string(c.mode) + ", " + std::to_string(c.len) + " bytes"; }

}  // namespace

class RingLoad : public ScratchDir, public ::testing::WithParamInterface<Load> {};

// The checks inside the loop run only after a call that left the load busy, so a load that ends at
// its first call meets just those after the loop.
TEST_P(RingLoad, load_matches_the_file_and_withholds_the_buffer_until_done) {
  const Load c = GetParam();
  const auto content = pattern(c.len, 7);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), c.mode | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  // An open can succeed with an engine that is not async, as environment_picks_the_engine expects
  // of the streams; the rest would then test the wrong engine.
  ASSERT_TRUE(nbio_is_async(h)) << describe(c);
  nbio_begin_read(h);
  size_t last = 0;
  int calls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!nbio_iterate(h)) {
    ++calls;
    ASSERT_EQ(nbio_get_ptr(h, nullptr), nullptr) << describe(c) << ": buffer handed out while busy, call " << calls;
    const size_t progress = nbio_get_progress(h);
    // Equal is allowed, since a call may find nothing newly completed.
    ASSERT_GE(progress, last) << describe(c) << ": progress went back at call " << calls;
    ASSERT_LE(progress, c.len) << describe(c);
    last = progress;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << describe(c) << ": still busy after a minute";
  }
  EXPECT_EQ(nbio_get_error(h), 0) << describe(c);
  EXPECT_EQ(nbio_get_progress(h), c.len) << describe(c);
  EXPECT_TRUE(buffer_of(h) == content) << describe(c) << ": loaded bytes differ";
  nbio_free(h);
}

// 5 * 1048576 + 7 bytes are 320 whole pieces and a tail of 7; 2 * piece has no tail.
INSTANTIATE_TEST_SUITE_P(Sizes, RingLoad,
                         ::testing::Values(Load{NBIO_MODE_READ, 1}, Load{NBIO_MODE_READ, piece - 1},
                                           Load{NBIO_MODE_READ, piece}, Load{NBIO_MODE_READ, 64 * piece + 1},
                                           Load{NBIO_MODE_READ, 5 * 1048576 + 7},
                                           Load{NBIO_MODE_READ_WRITE, 3 * piece + 5},
                                           Load{NBIO_MODE_READ_WHOLE, 200 * piece + 3},
                                           Load{NBIO_MODE_READ_WRITE_ALT, 2 * piece}));

class RingSave : public ScratchDir, public ::testing::WithParamInterface<Load> {};

TEST_P(RingSave, save_leaves_exactly_the_buffer_in_the_file) {
  const Load c = GetParam();
  const auto content = pattern(c.len, 3);
  // The old file has the same length but is all 0xee, so a range the save skipped shows in the
  // comparison, where a check of the size would miss it.
  if (c.mode == NBIO_MODE_READ_WRITE) write_file(path("f"), std::vector<unsigned char>(c.len, 0xee));
  nbio_t *h = open_with_content(path("f"), c.mode | NBIO_ASYNC, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_GT(iterate_to_end(h), 0) << describe(c) << ": never finished";
  EXPECT_EQ(nbio_get_error(h), 0) << describe(c);
  nbio_free(h);
  // Read after nbio_free, so the comparison also covers what closing the handle does to the file.
  EXPECT_TRUE(read_file(path("f")) == content) << describe(c) << ": the file holds other bytes";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSave,
                         ::testing::Values(Load{NBIO_MODE_WRITE, 1}, Load{NBIO_MODE_WRITE, 100 * piece + 9},
                                           Load{NBIO_MODE_WRITE, 5 * 1048576 + 1},
                                           Load{NBIO_MODE_WRITE_WHOLE, 70 * piece},
                                           Load{NBIO_MODE_READ_WRITE, 9 * piece + 1}));

class Ring : public ScratchDir {};

TEST_F(Ring, unknown_flag_bits_give_einval) {
  write_file(path("f"), pattern(10));
  for (unsigned mode : {NBIO_MODE_READ | 0x200u, 7u | NBIO_ASYNC, NBIO_MODE_READ | NBIO_ASYNC | 0x80000000u}) {
    // An EINVAL left by the round before must not pass for this one's.
    errno = 0;
    EXPECT_EQ(nbio_open(path("f").c_str(), mode), nullptr) << "mode " << mode;
    EXPECT_EQ(errno, EINVAL) << "mode " << mode;
  }
}

TEST_F(Ring, handles_opened_without_the_flag_are_not_async) {
  write_file(path("f"), pattern(10));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_FALSE(nbio_is_async(h));
  EXPECT_FALSE(nbio_is_async(nullptr));
  nbio_free(h);
}

struct EngineChoice {
  const char *variable;
  const char *value;
  bool async;
  int calls;  // the streams' exact count; 0 where the workers decide it
};

// NBIO_NO_URING rules the ring out and leaves the workers; NBIO_ENGINE
// names an engine outright.
TEST_F(Ring, environment_picks_the_engine) {
  const auto content = pattern(5 * piece, 1);
  write_file(path("f"), content);
  for (const EngineChoice choice : {EngineChoice{"NBIO_NO_URING", "1", true, 0},
                                    EngineChoice{"NBIO_ENGINE", "workers", true, 0},
                                    EngineChoice{"NBIO_ENGINE", "streams", false, 2}}) {
    // setenv changes the child's environment alone, so one round's choice does not reach the next.
    // The child reports by exit code because a failed EXPECT there would be recorded only in its
    // own copy of the test state.
    const ChildResult child = run_in_child([&] {
      setenv(choice.variable, choice.value, 1);
      nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
      if (!h) _exit(1);
      if (nbio_is_async(h) != choice.async) _exit(2);
      nbio_begin_read(h);
      const int calls = iterate_to_end(h);
      // The 81920 bytes take the streams 2 calls; a choice.calls of 0 skips the count.
      if ((choice.calls != 0 && calls != choice.calls) || buffer_of(h) != content) _exit(3);
      nbio_free(h);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0)
        << choice.variable << "=" << choice.value << ": exit " << child.exit_code << " (1 open, 2 async, 3 load)";
  }
}

// A file cut short after open: the first read past the new end completes
// with 0 bytes, and the load ends with EIO instead of passing for complete.
TEST_F(Ring, file_truncated_after_open_ends_the_load_with_eio) {
  write_file(path("f"), pattern(40 * piece));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  // The handle was opened on 40 pieces, 655360 bytes; the file now ends at 49252, 100 bytes into
  // the fourth piece.
  ASSERT_EQ(truncate(path("f").c_str(), 3 * piece + 100), 0) << std::strerror(errno);
  nbio_begin_read(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), EIO);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr) << "a failed load hands the buffer out";
  // Progress must not claim the bytes that were cut off.
  EXPECT_LT(nbio_get_progress(h), 40 * piece);
  nbio_free(h);
}

// A regular file's descriptor keeps the O_NONBLOCK of its open, which no
// read or write of it heeds but a ring's: older kernels, Ubuntu 22.04's
// 5.15 among them, answer such a request EAGAIN where it would wait for
// the device (newer ones retry it on a kernel worker). A transfer that reaches
// the ring must clear it first, whatever this kernel does: a save always
// does, and a load of a file not in the page cache.
TEST_F(Ring, descriptor_is_blocking_once_a_transfer_reaches_the_ring) {
  const auto content = pattern(4 * piece + 5, 8);
  for (const unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_READ}) {
    write_file(path("f"), content);
    drop_cached(path("f"));
    nbio_t *h = mode == NBIO_MODE_WRITE ? open_with_content(path("f"), mode | NBIO_ASYNC, content)
                                        : nbio_open(path("f").c_str(), mode | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error() << ", mode " << mode;
    if (mode == NBIO_MODE_WRITE) nbio_begin_write(h);
    else nbio_begin_read(h);
    EXPECT_GT(iterate_to_end(h), 0) << "mode " << mode;
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode << ": " << errno_name(nbio_get_error(h));
    const std::vector<int> fds = descriptors_of(path("f"));
    ASSERT_EQ(fds.size(), 1u) << "mode " << mode;
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK) << "mode " << mode << ": the ring's requests met O_NONBLOCK";
    nbio_free(h);
    EXPECT_EQ(read_file(path("f")), content) << "mode " << mode;
  }
}

// The kernel must be done with the buffer when cancel returns: nothing may
// change in it afterwards.
TEST_F(Ring, cancel_returns_only_when_no_request_is_left_on_the_buffer) {
  // This makes 512 pieces, so that a single nbio_iterate is unlikely to finish the load before the
  // cancel.
  const size_t len = 8 * 1048576;
  write_file(path("f"), pattern(len, 5));
  // Whether a late request still writes is a matter of timing, hence the many rounds.
  for (int round = 0; round < 20; ++round) {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    nbio_iterate(h);
    nbio_cancel(h);
    const auto after_cancel = buffer_of(h);
    ASSERT_EQ(after_cancel.size(), len) << "round " << round;
    // Gives a request still in flight time to land; comparing at once could miss it. What the
    // cancelled load had read so far is not judged, only that it stays the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(buffer_of(h) == after_cancel) << "round " << round << ": the buffer changed after cancel returned";
    nbio_free(h);
  }
}

TEST_F(Ring, cancelled_handle_loads_again_from_the_start) {
  const auto content = pattern(30 * piece, 9);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  nbio_iterate(h);
  nbio_cancel(h);
  // The same handle starts over without being reopened, and must end with error 0: a cancel is not
  // a failure that sticks.
  nbio_begin_read(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_TRUE(buffer_of(h) == content);
  nbio_free(h);
}

// A child of fork() holds a copy of a handle whose requests belong to the
// parent's ring: stepping it must neither take the parent's completions nor
// end with bytes that are not the file's.
TEST_F(Ring, forked_child_stepping_a_busy_handle_leaves_the_parent_its_completions) {
  const size_t len = 6 * 1048576 + 11;
  const auto content = pattern(len, 2);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  // One step before the fork, so that the child most likely inherits a load with requests in
  // flight.
  nbio_iterate(h);
  // run_in_child returns with the child's exit status, so the parent's load stands still while the
  // child steps its copy. Completions the child took would be missing in the parent's own stepping
  // afterwards.
  const ChildResult child = run_in_child([&] {
    if (iterate_to_end(h) < 0) _exit(1);
    if (nbio_get_error(h) != 0) _exit(2);
    if (buffer_of(h) != content) _exit(3);
    // This load is begun by the child itself, after the inherited one has ended.
    nbio_begin_read(h);
    if (iterate_to_end(h) < 0 || buffer_of(h) != content) _exit(4);
    nbio_free(h);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0)
      << "child exit " << child.exit_code << " (1 never finished, 2 error, 3 wrong bytes, 4 second load)";
  ASSERT_GT(iterate_to_end(h), 0) << "the parent's load never finished";
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_TRUE(buffer_of(h) == content) << "the parent's load holds wrong bytes";
  nbio_free(h);
}

// Calls may come from different threads, one at a time.
TEST_F(Ring, a_load_moves_between_threads_between_calls) {
  const auto content = pattern(3 * 1048576, 4);
  write_file(path("f"), content);
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  bool done = false;
  // The join before the next call keeps the calls from overlapping and makes the thread's write to
  // done visible here. The bound turns a load that never ends into a failure.
  for (int call = 0; !done && call < 1000000; ++call) std::thread([&] { done = nbio_iterate(h); }).join();
  ASSERT_TRUE(done);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_TRUE(buffer_of(h) == content);
  nbio_free(h);
}
