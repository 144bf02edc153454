// nbio::handle: ownership, the buffer view, stepping, progress, and the C
// interface's misuses turned into refusals.
#include "../support.hpp"
#include "cpp_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

using namespace nbio_test;

// Copying is barred at compile time because two owners of one C handle would both free it.
static_assert(!std::is_copy_constructible_v<nbio::handle> && !std::is_copy_assignable_v<nbio::handle>);
// These checks fail to compile if a move or the destructor loses its noexcept. A move that threw
// midway could leave it unclear which owner must free the C handle.
static_assert(std::is_nothrow_move_constructible_v<nbio::handle> &&
              std::is_nothrow_move_assignable_v<nbio::handle> &&
              std::is_nothrow_destructible_v<nbio::handle>);

namespace {

// Error codes compare equal only when value and category both match, so the refusals checked
// against these two must come in the generic category, not merely carry the right number.
const std::error_code busy = std::make_error_code(std::errc::device_or_resource_busy);
const std::error_code no_file = std::make_error_code(std::errc::bad_file_descriptor);

}  // namespace

class Handle : public ScratchDir {
 protected:
  // A read handle over a patterned file of `len` bytes.
  // On the stream calls, whose steps these tests count.
  nbio::handle open_patterned(size_t len) {
    write_file(path("f"), pattern(len));
    std::error_code ec;
    // Opened for reading and writing, so that one helper serves the tests that only read and the
    // one that grows the file and writes it back.
    nbio::handle h = nbio::open(path("f").c_str(), nbio::mode::read_write, ec, nbio::backend::stream);
    // ASSERT_FALSE cannot stand here: it returns without a value, and this function returns a
    // handle. After a failed open the test goes on with an empty owner, and its own checks fail in
    // turn.
    EXPECT_FALSE(ec) << ec.message();
    return h;
  }
};

// An empty owner answers as the C calls do on a null handle, so a C++ loop
// behaves as the C loop does on a failed open: step() false, like
// nbio_iterate(NULL), and finish() refuses rather than wait for it forever.
TEST_F(Handle, empty_owner_refuses_transfers_and_answers_as_the_c_calls_on_null) {
  nbio::handle h;
  EXPECT_FALSE(h);
  // The first check ties step() to the C call, the next to the literal false, so a change made to
  // both at once still fails.
  EXPECT_EQ(h.step(), nbio_iterate(nullptr)) << "step() and nbio_iterate() disagree on an empty handle";
  EXPECT_FALSE(h.step());
  EXPECT_EQ(nbio::finish(h), no_file) << "finish() of an empty owner must not wait for a transfer";
  EXPECT_FALSE(h.busy());
  EXPECT_TRUE(h.buffer().empty());
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.progress(), 0u);
  // With a size of 0 the fraction is 1, not the result of dividing 0 by 0, which would compare
  // unequal to everything.
  EXPECT_EQ(h.fraction(), 1.0);
  EXPECT_FALSE(h.error());
  EXPECT_EQ(h.begin_read(), no_file);
  EXPECT_EQ(h.begin_write(), no_file);
  EXPECT_EQ(h.resize(10), no_file);
  // cancel() has to accept an owner with nothing to cancel, and release() then has no pointer to
  // give.
  h.cancel();
  EXPECT_EQ(h.release(), nullptr);
}

struct OpenFailure {
  const char *name;
  // Absolute path, used as it stands; these cases need no scratch directory.
  const char *file;
  nbio::mode how;
  std::errc expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const OpenFailure &c, std::ostream *os) { *os << c.name; }

const OpenFailure open_failures[] = {
    {"missing_file", "/nonexistent/nbio/f", nbio::mode::read, std::errc::no_such_file_or_directory},
    {"directory_for_writing", "/", nbio::mode::write, std::errc::is_a_directory},
    {"unknown_mode", "/dev/null", nbio::mode{99}, std::errc::invalid_argument},
};

class HandleOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(HandleOpenFailure, gives_an_empty_owner_and_the_errno_reason) {
  // Starts with an unrelated error, so an open that failed without setting the code would be
  // caught, as would one that left the old value in place.
  std::error_code ec = std::make_error_code(std::errc::interrupted);
  nbio::handle h = nbio::open(GetParam().file, GetParam().how, ec);
  EXPECT_FALSE(h);
  EXPECT_EQ(ec, std::make_error_code(GetParam().expected));
  EXPECT_EQ(&ec.category(), &std::generic_category());
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HandleOpenFailure, ::testing::ValuesIn(open_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Handle, open_success_clears_the_error_code) {
  write_file(path("f"), pattern(10));
  // The stale error must be gone after a good open; a code that was clear from the start would
  // prove nothing.
  std::error_code ec = std::make_error_code(std::errc::interrupted);
  nbio::handle h = nbio::open(path("f").c_str(), nbio::mode::read, ec);
  EXPECT_TRUE(h);
  EXPECT_FALSE(ec);
}

// A step of a handle not begun only asks whether its open is answered:
// it must not leave the owner thinking a transfer runs.
TEST_F(Handle, deferred_open_not_yet_answered_leaves_the_handle_free_to_begin) {
  // Whether the open is answered by the first step depends on timing, so eight files give both
  // outcomes a chance. Lengths run from 1000 to 1007, which tells one file's content from
  // another's.
  for (int i = 0; i < 8; ++i) {
    const std::string name = path("f" + std::to_string(i));
    write_file(name, pattern(1000 + i));
    std::error_code ec;
    nbio::handle h = nbio::open(name.c_str(), nbio::mode::read, ec, nbio::backend::async_deferred_open);
    ASSERT_FALSE(ec) << name << ": " << ec.message();
    // Either answer is right here, so it is only recorded for the failure messages.
    const bool answered = h.step();
    EXPECT_FALSE(h.busy()) << name << ": a step before any begin (answered: " << answered << ")";
    ASSERT_FALSE(h.begin_read()) << name << ": begin refused after a step (answered: " << answered << ")";
    ASSERT_FALSE(nbio::finish(h)) << name;
    EXPECT_EQ(copy_of(h.buffer()), pattern(1000 + i)) << name;
  }
}

// Stepping and waiting until the answer is how a tool learns, before any
// transfer, whether the file could be opened; wait() must wait for the open,
// not return at once and leave the loop spinning.
TEST_F(Handle, deferred_open_is_awaited_and_its_error_comes_with_the_answer) {
  write_file(path("f"), pattern(10));
  {
    std::error_code ec;
    // The probe handle is a temporary, dropped at the end of the condition before the cases open
    // their own.
    if (!nbio::open(path("f").c_str(), nbio::mode::read, ec, nbio::backend::async_deferred_open).async())
      GTEST_SKIP() << "no engine here: the open is made in open(), as without the flag";
  }
  struct Case {
    std::string name;
    // The errno value expected once the open is answered, 0 for none.
    int expected;
  };
  const Case cases[] = {{path("f"), 0}, {path("missing"), ENOENT}, {dir(), EISDIR}};
  for (const Case &c : cases) {
    std::error_code ec;
    nbio::handle h = nbio::open(c.name.c_str(), nbio::mode::read, ec, nbio::backend::async_deferred_open);
    ASSERT_FALSE(ec) << c.name << ": the open's error must wait for its answer, got " << ec.message();
    // Counts the final, answering step too: an open answered at the first step leaves 1, and each
    // unanswered one adds 1. A wait() that returned at once would let the loop run past the limit
    // of 20.
    int steps = 1;
    for (; !h.step(); ++steps) h.wait(100);
    EXPECT_LT(steps, 20) << c.name << ": wait() did not wait for the open";
    EXPECT_EQ(h.error(), nbio::errno_code(c.expected)) << c.name << ": " << h.error().message();
    EXPECT_FALSE(h.busy()) << c.name;
  }
}

TEST_F(Handle, buffer_is_withheld_while_fresh_and_while_busy) {
  nbio::handle h = open_patterned(200000);
  EXPECT_TRUE(h.buffer().empty());
  // The size is known from the open on, even though the view stays empty until there is content to
  // show.
  EXPECT_EQ(h.size(), 200000u);
  ASSERT_FALSE(h.begin_read());
  EXPECT_FALSE(h.step());
  EXPECT_TRUE(h.buffer().empty());
  EXPECT_EQ(h.size(), 200000u);
  EXPECT_FALSE(nbio::finish(h));
  EXPECT_EQ(copy_of(h.buffer()), pattern(200000));
}

TEST_F(Handle, steps_report_exact_progress_and_fraction) {
  nbio::handle h = open_patterned(200000);
  ASSERT_FALSE(h.begin_read());
  EXPECT_TRUE(h.busy());
  EXPECT_EQ(h.progress(), 0u);
  EXPECT_EQ(h.fraction(), 0.0);
  std::vector<size_t> seen;
  while (!h.step()) {
    seen.push_back(h.progress());
    EXPECT_EQ(h.fraction(), static_cast<double>(h.progress()) / 200000.0);
  }
  // Each step moves 65536 bytes, and 3 * 65536 = 196608 leaves 3392. The fourth step moves those
  // and returns true, so its progress of 200000 never enters the list and is checked after the
  // loop.
  EXPECT_EQ(seen, (std::vector<size_t>{65536, 131072, 196608}));
  EXPECT_FALSE(h.busy());
  EXPECT_EQ(h.progress(), 200000u);
  EXPECT_EQ(h.fraction(), 1.0);
}

// The commit steps of an atomic save come after the last byte: the fraction
// is 1 while the owner still reports busy and withholds the buffer.
TEST_F(Handle, atomic_save_stays_busy_through_its_commit_steps) {
  write_file(path("f"), pattern(10));
  std::error_code ec;
  nbio::handle h = nbio::open(path("f").c_str(), nbio::mode::write_atomic, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(h.resize(100000));
  const auto content = pattern(100000, 9);
  std::memcpy(h.buffer().data(), content.data(), content.size());
  ASSERT_FALSE(h.begin_write());
  // Only required to be above zero, since the number of commit steps is not what this test fixes.
  int busy_at_full_fraction = 0;
  while (!h.step()) {
    EXPECT_TRUE(h.busy());
    EXPECT_TRUE(h.buffer().empty());
    if (h.fraction() == 1.0) ++busy_at_full_fraction;
  }
  EXPECT_GT(busy_at_full_fraction, 0);
  EXPECT_FALSE(h.busy());
  EXPECT_FALSE(h.error());
  EXPECT_EQ(read_file(path("f")), content);
}

TEST_F(Handle, begin_and_resize_while_busy_are_refused_and_the_transfer_goes_on) {
  nbio::handle h = open_patterned(200000);
  ASSERT_FALSE(h.begin_read());
  EXPECT_FALSE(h.step());
  EXPECT_EQ(h.begin_read(), busy);
  EXPECT_EQ(h.begin_write(), busy);
  EXPECT_EQ(h.resize(300000), busy);
  // Still the count after one step: the refused calls neither moved data nor started the transfer
  // over.
  EXPECT_EQ(h.progress(), 65536u);
  EXPECT_FALSE(nbio::finish(h));
  EXPECT_EQ(h.size(), 200000u);
  EXPECT_EQ(copy_of(h.buffer()), pattern(200000));
}

TEST_F(Handle, resize_below_the_size_is_refused_and_keeps_the_buffer) {
  nbio::handle h = open_patterned(1000);
  EXPECT_EQ(h.resize(999), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(h.size(), 1000u);
  // The bound is inclusive: 999 is refused for a file of 1000 bytes, 1000 is accepted.
  EXPECT_FALSE(h.resize(1000));
}

TEST_F(Handle, resize_grows_and_the_next_write_extends_the_file) {
  nbio::handle h = open_patterned(1000);
  // The read comes first so that the buffer's first 1000 bytes are the file's own. The resize must
  // keep them, and the tail of 69000 bytes is laid after them to make up 70000.
  ASSERT_FALSE(h.begin_read());
  ASSERT_FALSE(nbio::finish(h));
  ASSERT_FALSE(h.resize(70000));
  ASSERT_EQ(h.buffer().size(), 70000u);
  const auto tail = pattern(69000, 7);
  std::memcpy(h.buffer().data() + 1000, tail.data(), tail.size());
  ASSERT_FALSE(h.begin_write());
  EXPECT_FALSE(nbio::finish(h));
  auto expected = pattern(1000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_file(path("f")), expected);
}

TEST_F(Handle, transfer_failure_is_an_errno_code) {
  SKIP_ON_WINDOWS("/dev/full");
  std::error_code ec;
  nbio::handle h = nbio::open("/dev/full", nbio::mode::write, ec, nbio::backend::stream);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(h.resize(200000));
  std::memset(h.buffer().data(), 'x', h.buffer().size());
  ASSERT_FALSE(h.begin_write());
  // True means the transfer has ended, not that it succeeded; the failure is told by error()
  // alone.
  EXPECT_TRUE(h.step());
  EXPECT_FALSE(h.busy());
  EXPECT_EQ(h.error(), std::make_error_code(std::errc::no_space_on_device));
}

TEST_F(Handle, resize_without_memory_reports_it_and_keeps_the_buffer) {
  nbio::handle h = open_patterned(1000);
  EXPECT_TRUE(h.step());
  // 2^62 bytes is beyond what a 64-bit system can map, so the allocation fails however much memory
  // the machine has.
  EXPECT_EQ(h.resize(size_t{1} << 62), std::make_error_code(std::errc::not_enough_memory));
  EXPECT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.buffer().size(), 1000u);
}

TEST_F(Handle, resize_after_a_failed_transfer_reports_success) {
  SKIP_ON_WINDOWS("/dev/full");
  std::error_code ec;
  nbio::handle h = nbio::open("/dev/full", nbio::mode::write, ec);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(h.resize(100));
  std::memset(h.buffer().data(), 'x', h.buffer().size());
  ASSERT_FALSE(h.begin_write());
  ASSERT_EQ(nbio::finish(h), std::make_error_code(std::errc::no_space_on_device));
  // The handle still comes from a failed transfer; resize() must answer for itself and not hand
  // back that earlier ENOSPC.
  EXPECT_FALSE(h.resize(200));
  EXPECT_EQ(h.buffer().size(), 200u);
}

TEST_F(Handle, finish_gives_up_a_stalled_whole_write) {
  SKIP_ON_WINDOWS("/dev/full");
  std::error_code ec;
  nbio::handle h = nbio::open("/dev/full", nbio::mode::write_whole, ec);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(h.resize(200000));
  std::memset(h.buffer().data(), 'x', h.buffer().size());
  ASSERT_FALSE(h.begin_write());
  // Must return at all: a device that never accepts a byte would keep a loop that waits for the
  // whole write going forever.
  EXPECT_EQ(nbio::finish(h), std::make_error_code(std::errc::no_space_on_device));
  EXPECT_FALSE(h.busy());
  EXPECT_FALSE(h.begin_write()) << "a new transfer may start";
  // The begin just above made the handle busy again, so that transfer is stopped without a step.
  h.cancel();
}

TEST_F(Handle, moving_hands_over_the_running_transfer) {
  nbio::handle from = open_patterned(200000);
  ASSERT_FALSE(from.begin_read());
  EXPECT_FALSE(from.step());
  nbio::handle to = std::move(from);
  // Reading the moved-from owner is intended: it must be empty and not busy, or its destructor
  // would touch the handle that `to` now owns.
  EXPECT_FALSE(from);
  EXPECT_FALSE(from.busy());
  EXPECT_TRUE(to.busy());
  EXPECT_EQ(to.progress(), 65536u);
  EXPECT_FALSE(nbio::finish(to));
  EXPECT_EQ(copy_of(to.buffer()), pattern(200000));
}

TEST_F(Handle, release_hands_the_c_handle_to_the_caller) {
  nbio::handle h = open_patterned(10);
  // native() only lends the pointer; ownership passes with release(), after which the test itself
  // must call nbio_free().
  nbio_t *raw = h.native();
  EXPECT_EQ(h.release(), raw);
  EXPECT_FALSE(h);
  // No transfer was begun, and the C handle then reports the whole size, 10, as its progress.
  EXPECT_EQ(nbio_get_progress(raw), 10u);
  nbio_free(raw);
}

// Each leaves a busy handle to the owner's destructor or move assignment;
// the C interface would abort on freeing it. Run in a child, so a failure
// shows as a signal instead of ending the suite.
struct BusyDrop {
  const char *name;
  // The busy handle sits in an optional so that a case can run its destructor on the spot with
  // reset(). `other` is an idle handle to move from.
  void (*drop)(std::optional<nbio::handle> &busy, nbio::handle &other);
};

void PrintTo(const BusyDrop &c, std::ostream *os) { *os << c.name; }

const BusyDrop busy_drops[] = {
    {"destroyed", [](std::optional<nbio::handle> &busy, nbio::handle &) { busy.reset(); }},
    {"assigned_over", [](std::optional<nbio::handle> &busy, nbio::handle &other) { *busy = std::move(other); }},
    {"assigned_empty", [](std::optional<nbio::handle> &busy, nbio::handle &) { *busy = nbio::handle(); }},
    {"assigned_itself", [](std::optional<nbio::handle> &busy, nbio::handle &) {
       // Going through a reference keeps the self-move out of the compiler's plain sight, where it
       // may warn.
       nbio::handle &alias = *busy;
       *busy = std::move(alias);
     }},
};

// ScratchDir is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class HandleBusyDrop : public ScratchDir, public ::testing::WithParamInterface<BusyDrop> {};

TEST_P(HandleBusyDrop, cancels_and_frees_without_aborting) {
  write_file(path("f"), pattern(200000));
  for (bool reading : {true, false}) {
    const ChildResult child = run_in_child([&] {
      std::error_code ec;
      // This `busy` hides the error code of the same name above.
      std::optional<nbio::handle> busy = nbio::open(path("f").c_str(), nbio::mode::read_write, ec);
      nbio::handle other = nbio::open(path("f").c_str(), nbio::mode::read, ec);
      // Both opens share `ec`, so the second overwrites the first's error; the handles themselves
      // are checked instead. The exit codes 3, 4 and 5 tell a failed setup from a failed drop.
      if (!*busy || !other) _exit(3);
      // An error code is true on failure. The complete read fills the buffer, so the write variant
      // sends the file's own bytes.
      if (busy->begin_read() || nbio::finish(*busy)) _exit(4);
      if (reading ? busy->begin_read() : busy->begin_write()) _exit(5);
      // One step puts the transfer under way before the drop; its result does not matter here.
      busy->step();
      GetParam().drop(busy, other);
    });
    EXPECT_TRUE(child.exited) << (reading ? "reading" : "writing") << ", signal " << child.signal;
    EXPECT_EQ(child.exit_code, 0);
    // The child must also stay silent, so a drop that printed a complaint and still exited with 0
    // would fail.
    EXPECT_EQ(child.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, HandleBusyDrop, ::testing::ValuesIn(busy_drops),
                         [](const auto &info) { return std::string(info.param.name); });
