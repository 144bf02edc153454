// Misuse ends the process: one line on standard output, then abort().
#include "support.hpp"

#include <string>

using namespace nbio_test;

namespace {

// The exit codes of a child whose handle did not open, and of one that the
// misuse did not end; on Windows abort() itself exits with 3.
constexpr int open_failed = 10;
constexpr int misuse_returned = 11;

// Spells out both codes beside the result, so a failed test can be read without looking them up.
std::string how_it_ended(const ChildResult &child) {
  return "exit code " + std::to_string(child.exit_code) + ", signal " + std::to_string(child.signal) +
         " (open failed: " + std::to_string(open_failed) + ", misuse returned: " + std::to_string(misuse_returned) +
         ")";
}

struct Misuse {
  const char *name;
  void (*act)(nbio_t *busy);
  const char *message;
};

void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }

void begin_read(nbio_t *h) { nbio_begin_read(h); }
void begin_write(nbio_t *h) { nbio_begin_write(h); }
void resize_larger(nbio_t *h) { nbio_resize(h, 1 << 20); }
void resize_smaller(nbio_t *h) { nbio_resize(h, 1); }
void free_handle(nbio_t *h) { nbio_free(h); }
void take_buffer(nbio_t *h) { nbio_release(nbio_take(h, nullptr)); }

// Both resizes expect the busy message: the busy check has to come before the shrink check, or the
// smaller one would print the shrink message instead.
const Misuse while_busy[] = {
    {"begin_read", begin_read, "ERROR - attempted file read operation while busy\n"},
    {"begin_write", begin_write, "ERROR - attempted file write operation while busy\n"},
    {"resize_larger", resize_larger, "ERROR - attempted file resize operation while busy\n"},
    {"resize_smaller", resize_smaller, "ERROR - attempted file resize operation while busy\n"},
    {"free", free_handle, "ERROR - attempted free() while busy\n"},
    {"take", take_buffer, "ERROR - attempted file take operation while busy\n"},
};

}  // namespace

class MisuseWhileBusy : public ScratchDir, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MisuseWhileBusy, prints_its_message_and_aborts) {
  // The file has bytes to move, so that begin leaves the handle busy.
  write_file(path("f"), pattern(200000));
  // Each operation is tried during a read and during a write, each time in a new child, because
  // the abort ends the child it happens in.
  for (bool reading : {true, false}) {
    const ChildResult child = run_in_child([&] {
      nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
      if (!h) _exit(open_failed);
      reading ? nbio_begin_read(h) : nbio_begin_write(h);
      GetParam().act(h);
      // Reached only when the misuse returned. _exit skips the exit handlers and stream flushing,
      // which belong to the test program and not to this child.
      _exit(misuse_returned);
    });
    EXPECT_TRUE(child.ended_by_abort()) << (reading ? "reading: " : "writing: ") << how_it_ended(child);
    EXPECT_EQ(child.out, GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, MisuseWhileBusy, ::testing::ValuesIn(while_busy),
                         [](const auto &info) { return std::string(info.param.name); });

class MisuseShrink : public ScratchDir {};

TEST_F(MisuseShrink, resize_to_a_smaller_length_prints_its_message_and_aborts) {
  write_file(path("f"), pattern(1000));
  const ChildResult child = run_in_child([&] {
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
    if (!h) _exit(open_failed);
    // One byte less than the file's 1000 is the smallest shrink there is. No transfer has begun,
    // so the busy check cannot answer first.
    nbio_resize(h, 999);
    _exit(misuse_returned);
  });
  EXPECT_TRUE(child.ended_by_abort()) << how_it_ended(child);
  EXPECT_EQ(child.out, "ERROR - attempted file shrink operation, not implemented\n");
}
