// Faults of the device beneath the stream, served by a FUSE file system:
// errors at chosen offsets, short reads and writes, files shorter than their
// size, slow requests. Skipped where /dev/fuse cannot be used.
#include "../support.hpp"
#include "fault_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace nbio_test;

class Device : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    mnt_ = path("mnt");
    ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
    const std::string why = fs_.mount(mnt_, threaded());
    if (!why.empty()) GTEST_SKIP() << "the FUSE test file system cannot be used here (" << why << ")";
  }
  void TearDown() override {
    fs_.unmount();
    ScratchDir::TearDown();
  }
  std::string file() const { return mounted("f"); }
  std::string mounted(const std::string &name) const { return mnt_ + "/" + name; }
  // A server of as many threads as the requests in flight need, where one
  // request's delay must not hold up the others.
  virtual bool threaded() const { return false; }

  nbio_t *open_filled(unsigned mode, const std::vector<unsigned char> &content) {
    return open_with_content(file(), mode, content);
  }

  FaultFs fs_;

 private:
  std::string mnt_;
};

namespace {

constexpr size_t file_len = 300000;  // five steps, the last one short

struct Offset {
  int64_t at;
  int step;  // the call that meets it
};

const Offset offsets[] = {{0, 1}, {65535, 1}, {65536, 2}, {150000, 3}, {299999, 5}};

void PrintTo(const Offset &o, std::ostream *os) { *os << "offset " << o.at; }

}  // namespace

class ReadErrorAt : public Device, public ::testing::WithParamInterface<Offset> {};

TEST_P(ReadErrorAt, stepped_read_ends_with_eio_at_the_step_that_meets_it) {
  const auto content = pattern(file_len);
  FaultFile f;
  f.content = content;
  f.fail_read_at = GetParam().at;
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), GetParam().step));
  EXPECT_EQ(nbio_get_error(h), EIO);
  const auto got = buffer_of(h);
  ASSERT_EQ(got.size(), file_len);
  const size_t moved = nbio_get_progress(h);
  if (async_run) {
    EXPECT_TRUE(read_or_zero(got, content)) << "requests complete in any order: each byte is read or zero";
  } else {
    const auto good = static_cast<size_t>(GetParam().step - 1) * NBIO_STEP_SIZE;
    EXPECT_GE(moved, good) << "the steps before it count";
    EXPECT_LE(moved, static_cast<size_t>(GetParam().at)) << "no byte at or past the fault counts";
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + static_cast<ptrdiff_t>(moved), got.begin()));
  }
  EXPECT_LT(moved, file_len);
  nbio_free(h);
}

TEST_P(ReadErrorAt, whole_read_ends_with_eio_in_its_one_call) {
  FaultFile f;
  f.content = pattern(file_len);
  f.fail_read_at = GetParam().at;
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 1));
  EXPECT_EQ(nbio_get_error(h), EIO);
  const auto got = buffer_of(h);
  ASSERT_EQ(got.size(), file_len);
  const size_t moved = nbio_get_progress(h);
  if (async_run) {
    EXPECT_TRUE(read_or_zero(got, f.content)) << "requests complete in any order: each byte is read or zero";
  } else {
    EXPECT_LE(moved, static_cast<size_t>(GetParam().at)) << "no byte at or past the fault counts";
    EXPECT_TRUE(std::equal(f.content.begin(), f.content.begin() + static_cast<ptrdiff_t>(moved), got.begin()));
  }
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Offsets, ReadErrorAt, ::testing::ValuesIn(offsets),
                         [](const auto &info) { return "at_" + std::to_string(info.param.at); });

class WriteErrorAt : public Device, public ::testing::WithParamInterface<int> {};

// The device's own errno reaches the caller unchanged.
TEST_P(WriteErrorAt, stepped_write_ends_with_the_device_errno_at_the_step_that_meets_it) {
  FaultFile f;
  f.fail_write_at = 150000;
  f.write_errno = GetParam();
  fs_.put("f", f);
  const auto content = pattern(file_len, 1);
  nbio_t *h = open_filled(NBIO_MODE_WRITE, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 3));
  EXPECT_EQ(nbio_get_error(h), GetParam());
  EXPECT_EQ(buffer_of(h), content);
  const size_t moved = nbio_get_progress(h);
  nbio_free(h);
  // The device holds the steps before the fault and perhaps some of the
  // failing one (the kernel may split a request), never anything past it.
  // Async writes in flight past the fault may land as well.
  if (async_run) return;
  const auto stored = fs_.get("f").content;
  EXPECT_GE(stored.size(), 2u * NBIO_STEP_SIZE);
  EXPECT_LE(stored.size(), 150000u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), content.begin()));
  EXPECT_EQ(moved, stored.size()) << "the progress counts exactly what the device took";
}

TEST_P(WriteErrorAt, whole_write_stays_busy_with_the_device_errno_and_a_retry_stores_exactly_the_buffer) {
  FaultFile f;
  f.fail_write_at = 150000;
  f.write_errno = GetParam();
  fs_.put("f", f);
  const auto content = pattern(file_len, 2);
  nbio_t *h = open_filled(NBIO_MODE_WRITE_WHOLE, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  EXPECT_TRUE(stalls(h));
  EXPECT_EQ(nbio_get_error(h), GetParam());
  EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr);
  // Requests after the failing one may land on the device too: only the
  // stream's single call matches the device's length exactly.
  if (!async_run) {
    EXPECT_EQ(nbio_get_progress(h), fs_.get("f").content.size()) << "the stalled try counts what the device took";
  }
  FaultFile healed = fs_.get("f");
  healed.fail_write_at = -1;
  fs_.put("f", healed);
  EXPECT_TRUE(ends_transfer(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  EXPECT_EQ(fs_.get("f").content, content);
}

INSTANTIATE_TEST_SUITE_P(Errnos, WriteErrorAt, ::testing::Values(EIO, ENOSPC, EDQUOT),
                         [](const auto &info) { return std::string(strerrorname_np(info.param)); });

class ShortTransfers : public Device {};

// stdio asks again after a short read or write, so the caller sees nothing.
TEST_F(ShortTransfers, short_reads_still_fill_the_buffer_in_the_usual_number_of_calls) {
  FaultFile f;
  f.content = pattern(file_len, 3);
  f.most_per_call = 1000;
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 5));
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), f.content);
  nbio_free(h);
}

TEST_F(ShortTransfers, short_writes_still_store_the_whole_buffer) {
  // The kernel completes a ring write that FUSE answers in part with EIO,
  // where write(2) returns the part: an async save there fails.
  if (async_run) GTEST_SKIP() << "FUSE short writes through io_uring complete with EIO";
  FaultFile f;
  f.most_per_call = 1000;
  fs_.put("f", f);
  const auto content = pattern(file_len, 4);
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_WRITE_WHOLE}) {
    nbio_t *h = open_filled(mode, content);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_write(h);
    EXPECT_TRUE(calls_are(iterate_to_end(h), mode == NBIO_MODE_WRITE ? 5 : 1));
    EXPECT_EQ(nbio_get_error(h), 0);
    nbio_free(h);
    EXPECT_EQ(fs_.get("f").content, content) << "mode " << mode;
  }
}

TEST_F(ShortTransfers, file_whose_content_ends_before_its_size_ends_the_read_with_eio) {
  FaultFile f;
  f.content = pattern(100000, 5);
  f.size = static_cast<int64_t>(file_len);
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  size_t len = 0;
  nbio_get_ptr(h, &len);
  EXPECT_EQ(len, file_len);
  nbio_begin_read(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 2));
  EXPECT_EQ(nbio_get_error(h), EIO);
  const auto got = buffer_of(h);
  if (async_run) {
    // The failure cancels requests still queued, good bytes or not.
    EXPECT_TRUE(read_or_zero(got, pattern(file_len, 5)));
  } else {
    EXPECT_TRUE(std::equal(f.content.begin(), f.content.end(), got.begin()));
  }
  nbio_free(h);
}

TEST_F(Device, open_refused_by_the_device_fails_with_its_errno) {
  for (int refusal : {EACCES, EIO}) {
    FaultFile f;
    f.content = pattern(10);
    f.open_errno = refusal;
    fs_.put("f", f);
    for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_WRITE}) {
      errno = 0;
      EXPECT_EQ(nbio_open(file().c_str(), mode), nullptr);
      EXPECT_EQ(errno, refusal);
    }
  }
}

class SlowDevice : public Device {
 protected:
  // Serves a file of four steps whose every read request takes `delay_ms`.
  FaultFile put_slow_file(unsigned delay_ms) {
    FaultFile f;
    f.content = pattern(4 * NBIO_STEP_SIZE, 6);
    f.delay_ms = delay_ms;
    fs_.put("f", f);
    return f;
  }
};

// A slow device makes each call slow, but a call never waits for more than
// the one request its step needs.
TEST_F(SlowDevice, each_step_waits_for_one_request_and_the_read_completes) {
  SKIP_ON_ASYNC_RUN();
  constexpr unsigned delay_ms = 20;
  const FaultFile f = put_slow_file(delay_ms);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  for (int call = 1; call <= 4; ++call) {
    const uint64_t before = fs_.reads();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nbio_iterate(h), call == 4);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fs_.reads() - before, 1u) << "call " << call;
    EXPECT_GE(took, std::chrono::milliseconds(delay_ms)) << "call " << call;
  }
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), f.content);
  nbio_free(h);
}

namespace {

struct SlowLoad {
  unsigned mode;
  size_t len;
};

void PrintTo(const SlowLoad &l, std::ostream *os) { *os << "mode " << l.mode << ", " << l.len << " bytes"; }

}  // namespace

class SlowLoads : public SlowDevice, public ::testing::WithParamInterface<SlowLoad> {};

// On an async handle a slow device slows the load, not the calls: each
// returns at once while the engine waits for the device. Short loads too,
// whose reads the engine would make without a worker where the file system
// can tell cached bytes (FUSE cannot).
TEST_P(SlowLoads, async_calls_never_wait_for_the_device) {
  if (!async_run) GTEST_SKIP() << "the stream waits for the device by design";
  // The device first takes two seconds a request: a call that waited for
  // one would take as long, while calls that only poll stay far below it
  // even on a loaded machine that preempts the caller.
  constexpr unsigned delay_ms = 2000;
  constexpr int polls = 20;
  FaultFile f;
  f.content = pattern(GetParam().len, 6);
  f.delay_ms = delay_ms;
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), GetParam().mode);
  ASSERT_NE(h, nullptr) << open_error();
  const auto start = std::chrono::steady_clock::now();
  nbio_begin_read(h);
  for (int call = 1; call <= polls; ++call)
    ASSERT_FALSE(nbio_iterate(h)) << "call " << call << " ended a load the device had not served";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), delay_ms / 2) << polls << " calls took " << took.count() << " ms: one waited for the device";
  // The requests not yet taken by the server are served at once from here.
  f.delay_ms = 0;
  fs_.put("f", f);
  EXPECT_GT(iterate_to_end(h), 0) << "the load never ended";
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_EQ(buffer_of(h), f.content);
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Loads, SlowLoads,
                         ::testing::Values(SlowLoad{NBIO_MODE_READ, 4 * NBIO_STEP_SIZE},
                                           SlowLoad{NBIO_MODE_READ, 65536}, SlowLoad{NBIO_MODE_READ_WHOLE, 65536},
                                           SlowLoad{NBIO_MODE_READ, 4096}));

// A cold local file's load turns on the engines' cache check; a FUSE
// file's small reads, which that check then calls cold, still never make a
// call wait for the device.
TEST_F(SlowDevice, small_load_after_a_cold_local_one_stalls_no_call) {
  if (!async_run) GTEST_SKIP() << "the stream waits for the device by design";
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  constexpr unsigned delay_ms = 1000;
  const auto local = pattern(4096, 3);
  write_file(path("local"), local);
  drop_cached(path("local"));
  nbio_t *cold = nbio_open(path("local").c_str(), NBIO_MODE_READ);
  ASSERT_NE(cold, nullptr) << open_error();
  nbio_begin_read(cold);
  ASSERT_GT(iterate_to_end(cold), 0) << "the local load never ended";
  EXPECT_EQ(buffer_of(cold), local) << "the local file's bytes";
  nbio_free(cold);
  FaultFile f;
  f.content = pattern(4096, 6);
  f.delay_ms = delay_ms;
  fs_.put("f", f);
  nbio_t *h = nbio_open(file().c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  // Polled for a fifth of the device's time, so the read has reached it;
  // a call that waited for it would take the rest of that time.
  const auto start = steady_clock::now();
  nbio_begin_read(h);
  auto longest = steady_clock::duration::zero();
  while (steady_clock::now() - start < milliseconds(delay_ms / 5)) {
    const auto before = steady_clock::now();
    ASSERT_FALSE(nbio_iterate(h)) << "a call ended a load the device had not served";
    longest = std::max(longest, steady_clock::now() - before);
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_LT(longest, milliseconds(delay_ms / 2))
      << "a call took " << std::chrono::duration_cast<milliseconds>(longest).count() << " ms: it waited for the device";
  EXPECT_GT(iterate_to_end(h), 0) << "the load never ended";
  EXPECT_GE(steady_clock::now() - start, milliseconds(delay_ms)) << "the device's delay was never met";
  EXPECT_EQ(nbio_get_error(h), 0) << errno_name(nbio_get_error(h));
  EXPECT_EQ(buffer_of(h), f.content);
  nbio_free(h);
}

// With NBIO_DEFER_OPEN an open the device takes a second to answer stalls
// no call: nbio_open and the calls after it poll, in the reading and the
// rewriting modes alike, and the transfer then ends exact.
TEST_F(SlowDevice, deferred_open_the_device_is_slow_to_answer_stalls_no_call) {
  if (!async_run) GTEST_SKIP() << "NBIO_DEFER_OPEN needs NBIO_ASYNC";
  constexpr unsigned delay_ms = 1000;
  constexpr int polls = 20;
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_WRITE}) {
    // A save finds other bytes in place, so that only its own can match.
    FaultFile f;
    f.content = pattern(100000, mode == NBIO_MODE_WRITE ? 8 : 7);
    f.open_delay_ms = delay_ms;
    fs_.put("f", f);
    f.content = pattern(100000, 7);
    const auto start = std::chrono::steady_clock::now();
    nbio_t *h = nbio_open(file().c_str(), mode | NBIO_DEFER_OPEN);
    ASSERT_NE(h, nullptr) << "mode " << mode << ": " << open_error();
    if (mode == NBIO_MODE_WRITE) {
      nbio_resize(h, f.content.size());
      std::copy(f.content.begin(), f.content.end(), static_cast<unsigned char *>(nbio_get_ptr(h, nullptr)));
      nbio_begin_write(h);
    } else {
      nbio_begin_read(h);
    }
    for (int call = 1; call <= polls; ++call)
      ASSERT_FALSE(nbio_iterate(h)) << "mode " << mode << ", call " << call << " ended before the device opened";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), delay_ms / 2)
        << "mode " << mode << ": the open and " << polls << " calls took " << took.count() << " ms: one waited";
    EXPECT_GT(iterate_to_end(h), 0) << "mode " << mode << ": never ended";
    EXPECT_EQ(nbio_get_error(h), 0) << "mode " << mode << ": " << errno_name(nbio_get_error(h));
    if (mode == NBIO_MODE_READ) {
      EXPECT_EQ(buffer_of(h), f.content) << "mode " << mode;
    }
    nbio_free(h);
    EXPECT_EQ(fs_.get("f").content, f.content) << "mode " << mode << ": the file's bytes";
  }
}

// A crash-safe save's file is closed once it has the target's name, and the
// close waits for the device (FUSE's flush; a network file system sends the
// data then). It is made on the engine, before the save is reported over,
// and stalls no call.
TEST_F(SlowDevice, saved_file_slow_to_close_stalls_no_call) {
  if (!async_run) GTEST_SKIP() << "the stream calls make each commit call in a step of their own";
  constexpr unsigned delay_ms = 1000;
  FaultFile old;
  old.content = pattern(1000, 3);
  fs_.put("f", old);
  fs_.create_close_delay_ms = delay_ms;
  const auto content = pattern(100000, 4);
  nbio_t *h = open_filled(NBIO_MODE_WRITE_ATOMIC, content);
  ASSERT_NE(h, nullptr) << open_error();
  const auto start = std::chrono::steady_clock::now();
  nbio_begin_write(h);
  std::chrono::steady_clock::duration longest{};
  for (bool over = false; !over;) {
    const auto before = std::chrono::steady_clock::now();
    over = nbio_iterate(h);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the save never ended";
    if (!over) nbio_wait(h, 10);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(longest), delay_ms / 4) << "a call waited for the close";
  EXPECT_GE(ms(took), delay_ms) << "the save was reported over before its file was closed";
  EXPECT_EQ(nbio_get_error(h), 0) << errno_name(nbio_get_error(h));
  const auto before_free = std::chrono::steady_clock::now();
  nbio_free(h);
  EXPECT_LT(ms(std::chrono::steady_clock::now() - before_free), delay_ms / 4) << "nbio_free waited for a close";
  EXPECT_EQ(fs_.get("f").content, content);
}

// Closing a file on FUSE waits for the daemon's answer (on a network file
// system, for the data to reach the server): an async handle's end leaves
// that close to the engine, which makes it soon after.
TEST_F(SlowDevice, end_of_a_handle_whose_file_is_slow_to_close_stalls_no_call) {
  if (!async_run) GTEST_SKIP() << "handles without NBIO_ASYNC close in place";
  constexpr unsigned delay_ms = 1000;
  struct Case {
    const char *name;
    unsigned mode;
    unsigned flags;
    bool take;
  };
  const long before = descriptors_beside_the_engine(path("scratch"));
  for (const Case c : {Case{"load, freed", NBIO_MODE_READ, 0, false}, Case{"rewrite, freed", NBIO_MODE_WRITE, 0, false},
                       Case{"load, taken", NBIO_MODE_READ_WHOLE, 0, true},
                       Case{"load opened on the engine, freed", NBIO_MODE_READ, NBIO_DEFER_OPEN, false}}) {
    FaultFile f;
    f.content = pattern(100000, 5);
    f.close_delay_ms = delay_ms;
    fs_.put("f", f);
    nbio_t *h = c.mode == NBIO_MODE_WRITE ? open_filled(c.mode, f.content) : nbio_open(file().c_str(), c.mode | c.flags);
    ASSERT_NE(h, nullptr) << c.name << ": " << open_error();
    if (c.mode == NBIO_MODE_WRITE) nbio_begin_write(h);
    else nbio_begin_read(h);
    ASSERT_GT(iterate_to_end(h), 0) << c.name;
    ASSERT_EQ(nbio_get_error(h), 0) << c.name << ": " << errno_name(nbio_get_error(h));
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> taken;
    if (c.take) {
      size_t len = 0;
      auto *data = static_cast<unsigned char *>(nbio_take(h, &len));
      ASSERT_NE(data, nullptr) << c.name;
      taken.assign(data, data + len);
      nbio_release(data);
    } else {
      nbio_free(h);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), delay_ms / 4) << c.name << ": the handle's end waited for the close";
    long held = -1;
    EXPECT_TRUE(eventually([&] { return (held = open_descriptors()) == before; }))
        << c.name << ": " << held << " descriptors held against " << before << ": the file was never closed";
    if (c.take) {
      EXPECT_EQ(taken, f.content) << c.name;
    }
    EXPECT_EQ(fs_.get("f").content, f.content) << c.name;
  }
}

// While the device still refuses the last bytes of a whole write, every
// retry fails, and the caller can give up.
TEST_F(Device, whole_write_failing_at_its_last_byte_fails_every_retry_until_cancelled) {
  FaultFile f;
  f.fail_write_at = static_cast<int64_t>(file_len) - 1;
  fs_.put("f", f);
  nbio_t *h = open_filled(NBIO_MODE_WRITE_WHOLE, pattern(file_len, 7));
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(stalls(h)) << "attempt " << attempt;
    EXPECT_EQ(nbio_get_error(h), EIO) << "attempt " << attempt;
  }
  nbio_cancel(h);
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr);
  nbio_free(h);
}

class StalledDevice : public Device {
 protected:
  bool threaded() const override { return true; }
};

// A load stalled on its device holds no more than its share of the engine:
// a small load from another device, started beside it, finishes while the
// stalled one still waits, and the stalled one finishes exact once its
// device answers.
TEST_F(StalledDevice, small_load_finishes_beside_a_stalled_large_one) {
  if (!async_run) GTEST_SKIP() << "the stream runs one transfer at a time by design";
  FaultFile slow;
  slow.content = pattern(2 << 20, 3);
  // Two seconds a request: a small load that waited for one would take as
  // long, where one served beside it takes milliseconds even on a loaded
  // machine.
  slow.delay_ms = 2000;
  fs_.put("slow", slow);
  // The small file is on another device, so that only the engine, not the
  // stalled device's own queue, can hold it up.
  const auto quick = pattern(4096, 4);
  write_file(path("quick"), quick);
  nbio_t *large = nbio_open(mounted("slow").c_str(), NBIO_MODE_READ);
  ASSERT_NE(large, nullptr) << open_error();
  nbio_begin_read(large);
  ASSERT_FALSE(nbio_iterate(large)) << "the stalled load ended at once";
  nbio_t *small = nbio_open(path("quick").c_str(), NBIO_MODE_READ);
  ASSERT_NE(small, nullptr) << open_error();
  const auto start = std::chrono::steady_clock::now();
  nbio_begin_read(small);
  EXPECT_GT(iterate_to_end(small), 0) << "the small load never ended";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), slow.delay_ms / 2) << "the small load took " << took.count()
                                             << " ms: it waited for the stalled one";
  EXPECT_EQ(nbio_get_error(small), 0) << errno_name(nbio_get_error(small));
  EXPECT_EQ(buffer_of(small), quick);
  slow.delay_ms = 0;
  fs_.put("slow", slow);
  EXPECT_GT(iterate_to_end(large), 0) << "the stalled load never ended";
  EXPECT_EQ(nbio_get_error(large), 0) << errno_name(nbio_get_error(large));
  EXPECT_EQ(buffer_of(large), slow.content);
  nbio_free(small);
  nbio_free(large);
}

namespace {

// The bytes of this process held in memory.
size_t resident_bytes() {
  FILE *statm = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (statm) {
    if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// Buffers nbio_free hands to the engine are freed while loads stalled on a
// device keep the engine's other threads waiting.
TEST_F(StalledDevice, freed_buffers_are_unmapped_beside_stalled_loads) {
  if (!async_run) GTEST_SKIP() << "only an engine frees buffers after nbio_free";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks mapped, in quarantine";
#endif
  FaultFile slow;
  slow.content = pattern(2 << 20, 3);
  slow.delay_ms = 3000;
  fs_.put("slow", slow);
  nbio_t *stalled[2];
  for (nbio_t *&h : stalled) {
    h = nbio_open(mounted("slow").c_str(), NBIO_MODE_READ);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    ASSERT_FALSE(nbio_iterate(h)) << "a stalled load ended at once";
  }
  constexpr size_t count = 8, len = 8 << 20;
  std::vector<nbio_t *> buffers;
  for (size_t i = 0; i < count; ++i) {
    nbio_t *h = nbio_open(path("b" + std::to_string(i)).c_str(), NBIO_MODE_WRITE);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_resize(h, len);
    std::memset(nbio_get_ptr(h, nullptr), 1, len);
    buffers.push_back(h);
  }
  const size_t before = resident_bytes();
  for (nbio_t *h : buffers) nbio_free(h);
  const auto start = std::chrono::steady_clock::now();
  size_t after = resident_bytes();
  while (before - std::min(before, after) < count * len / 2 &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(slow.delay_ms / 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = resident_bytes();
  }
  EXPECT_GE(before - std::min(before, after), count * len / 2)
      << "resident " << before / 1048576 << " MiB before the frees, " << after / 1048576
      << " MiB after: the buffers waited for the stalled loads";
  slow.delay_ms = 0;
  fs_.put("slow", slow);
  for (nbio_t *h : stalled) {
    EXPECT_GT(iterate_to_end(h), 0) << "a stalled load never ended";
    EXPECT_EQ(buffer_of(h), slow.content);
    nbio_free(h);
  }
}

// A caller waiting on a stalled handle is not woken for good by another
// handle's answers, another waiter's among them: the wait lasts until its
// own timeout, and no longer.
TEST_F(StalledDevice, wait_is_not_ended_by_another_handles_answers) {
  if (!async_run) GTEST_SKIP() << "only an engine waits";
  FaultFile slow;
  slow.content = pattern(1 << 20, 3);
  slow.delay_ms = 3000;
  fs_.put("slow", slow);
  const auto busy = pattern(8 << 20, 4);
  write_file(path("busy"), busy);
  nbio_t *stalled = nbio_open(mounted("slow").c_str(), NBIO_MODE_READ);
  ASSERT_NE(stalled, nullptr) << open_error();
  nbio_begin_read(stalled);
  ASSERT_FALSE(nbio_iterate(stalled)) << "the stalled load ended at once";
  std::atomic<bool> loading{true};
  std::thread other([&] {
    while (loading) {
      nbio_t *h = nbio_open(path("busy").c_str(), NBIO_MODE_READ);
      if (!h) return;
      nbio_begin_read(h);
      while (!nbio_iterate(h)) nbio_wait(h, 100);
      nbio_free(h);
    }
  });
  constexpr unsigned wait_ms = 500;
  const auto start = std::chrono::steady_clock::now();
  nbio_wait(stalled, wait_ms);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  loading = false;
  other.join();
  EXPECT_GE(waited.count(), wait_ms * 4 / 5) << "the wait returned after " << waited.count()
                                             << " ms with none of its own requests answered";
  EXPECT_LT(waited.count(), slow.delay_ms * 2 / 3) << "the wait of " << wait_ms << " ms lasted " << waited.count()
                                                   << " ms, as long as the device's stall";
  slow.delay_ms = 0;
  fs_.put("slow", slow);
  EXPECT_GT(iterate_to_end(stalled), 0) << "the stalled load never ended";
  EXPECT_EQ(nbio_get_error(stalled), 0) << errno_name(nbio_get_error(stalled));
  EXPECT_EQ(buffer_of(stalled), slow.content);
  nbio_free(stalled);
}
