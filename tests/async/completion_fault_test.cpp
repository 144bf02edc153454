// What the kernel answers for a request decides how the transfer ends: a
// device error or a full disk ends it with that errno, short and 0-byte
// completions, interrupted requests. Results are replaced at chosen requests
// through the fault-injecting build of the library.
#include "../support.hpp"
#include "completion_faults.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace nbio_test;

namespace {

constexpr size_t piece = 16384;
constexpr size_t file_len = 100 * piece + 123;

struct Fault {
  const char *name;
  bool write;
  unsigned at;     // the request whose result is replaced
  int res;         // what it answers instead: an error, or 0
  int error;       // what the transfer ends with
};

}  // namespace

class FailedRequest : public ScratchDir, public ::testing::WithParamInterface<Fault> {};

TEST_P(FailedRequest, ends_the_transfer_with_its_errno_once_every_request_is_in) {
  const Fault c = GetParam();
  const auto content = pattern(file_len, 1);
  write_file(path("f"), content);
  nbio_t *h = c.write ? open_with_content(path("f"), NBIO_MODE_WRITE | NBIO_ASYNC, content)
                      : nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  unsigned answered = 0;
  CompletionFaults faults([&](unsigned request, int res, void *, size_t) {
    ++answered;
    return request == c.at ? c.res : res;
  });
  if (c.write) nbio_begin_write(h);
  else nbio_begin_read(h);
  EXPECT_GT(iterate_to_end(h), 0) << c.name << ": never ended";
  EXPECT_EQ(nbio_get_error(h), c.error) << c.name;
  EXPECT_NE(nbio_get_ptr(h, nullptr), nullptr) << c.name << ": a failed transfer hands the buffer out";
  EXPECT_LT(nbio_get_progress(h), file_len) << c.name << ": the failed request's bytes were counted";
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Results, FailedRequest,
                         ::testing::Values(Fault{"read EIO at the first request", false, 1, -EIO, EIO},
                                           Fault{"read EIO at request 40", false, 40, -EIO, EIO},
                                           Fault{"read 0 bytes before the end", false, 7, 0, EIO},
                                           Fault{"write ENOSPC at request 3", true, 3, -ENOSPC, ENOSPC},
                                           Fault{"write EFBIG at the last request", true, 101, -EFBIG, EFBIG},
                                           Fault{"write 0 bytes", true, 2, 0, EIO}),
                         [](const auto &info) { return "case_" + std::to_string(info.index); });

class Completions : public ScratchDir {};

// Every completion moves only part of its piece; the rest must go in again
// until each byte has arrived, in order.
TEST_F(Completions, short_completions_are_resubmitted_for_the_rest) {
  const auto content = pattern(file_len, 2);
  write_file(path("f"), content);
  for (bool write : {false, true}) {
    unsigned shortened = 0;
    CompletionFaults faults([&](unsigned, int res, void *, size_t) {
      if (res <= 1000) return res;
      ++shortened;
      return res / 3;
    });
    nbio_t *h = write ? open_with_content(path("g"), NBIO_MODE_WRITE | NBIO_ASYNC, content)
                      : nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error();
    if (write) nbio_begin_write(h);
    else nbio_begin_read(h);
    EXPECT_GT(iterate_to_end(h), 0);
    EXPECT_EQ(nbio_get_error(h), 0) << (write ? "write" : "read");
    EXPECT_GT(shortened, 100u);
    const auto moved = write ? std::vector<unsigned char>{} : buffer_of(h);
    nbio_free(h);
    EXPECT_TRUE((write ? read_file(path("g")) : moved) == content) << (write ? "write" : "read") << ": wrong bytes";
  }
}

TEST_F(Completions, interrupted_and_cancelled_requests_go_in_again) {
  const auto content = pattern(file_len, 3);
  write_file(path("f"), content);
  CompletionFaults faults([](unsigned request, int res, void *, size_t) {
    if (request % 7 == 1) return -EINTR;
    if (request % 7 == 2) return -EAGAIN;
    if (request % 7 == 3) return -ECANCELED;
    return res;
  });
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0);
  EXPECT_TRUE(buffer_of(h) == content);
  nbio_free(h);
}

// A whole-file write that fails stays busy with its error, as on the
// stream; the next call starts it over, and success leaves exactly the
// buffer with error 0.
TEST_F(Completions, failed_whole_file_write_stays_busy_and_its_retry_leaves_the_buffer) {
  const auto content = pattern(file_len, 4);
  unsigned failures_left = 1;
  CompletionFaults faults([&](unsigned request, int res, void *, size_t) {
    if (request == 5 && failures_left > 0) {
      --failures_left;
      return -ENOSPC;
    }
    return res;
  });
  nbio_t *h = open_with_content(path("f"), NBIO_MODE_WRITE_WHOLE | NBIO_ASYNC, content);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_write(h);
  int calls = 0;
  while (!nbio_iterate(h) && nbio_get_error(h) == 0) ASSERT_LT(++calls, 100000000) << "the failure never showed";
  EXPECT_EQ(nbio_get_error(h), ENOSPC) << "the failure never showed";
  EXPECT_EQ(nbio_get_ptr(h, nullptr), nullptr) << "a stalled whole-file write must stay busy";
  EXPECT_GT(iterate_to_end(h), 0);
  EXPECT_EQ(nbio_get_error(h), 0) << "a retry that succeeded keeps the error";
  nbio_free(h);
  EXPECT_TRUE(read_file(path("f")) == content);
}

// A buffer is zero wherever no read reached, also after a ring read that
// failed part-way: no byte of an earlier allocation may show through.
TEST_F(Completions, bytes_a_failed_read_never_reached_are_zero) {
  const size_t len = 100000;
  const auto content = pattern(len, 5);
  write_file(path("f"), content);
  for (unsigned failing : {1u, 3u, 7u}) {
    // The failing request leaves bytes that are neither the file's nor zero,
    // as memory from an earlier allocation would hold.
    CompletionFaults faults([&](unsigned request, int res, void *at, size_t asked) {
      if (request != failing) return res;
      std::memset(at, 0xaa, asked);
      return -EIO;
    });
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    EXPECT_GT(iterate_to_end(h), 0);
    EXPECT_EQ(nbio_get_error(h), EIO) << "request " << failing;
    const auto got = buffer_of(h);
    ASSERT_EQ(got.size(), len);
    size_t stray = 0;
    for (size_t i = 0; i < len; ++i) stray += got[i] != content[i] && got[i] != 0;
    EXPECT_EQ(stray, 0u) << "failing request " << failing << ": bytes neither read nor zero";
    nbio_free(h);
  }
}

// Requests beyond a failed one may complete before it fails; the count
// still gives only the first bytes that hold the file's content, as the
// stream's does.
TEST_F(Completions, failed_read_counts_only_the_bytes_before_the_first_it_missed) {
  const auto content = pattern(file_len, 6);
  write_file(path("f"), content);
  for (unsigned failing : {1u, 3u, 20u}) {
    // Where the failing request's bytes go. Its number alone does not say
    // where, since a request the kernel answers in part or asks to retry goes
    // in again under a new number; and the failure cancels requests still in
    // flight, which may lie before it, so the read can miss earlier bytes too.
    const void *failed_at = nullptr;
    CompletionFaults faults([&](unsigned request, int res, void *at, size_t) {
      if (request != failing) return res;
      failed_at = at;
      return -EIO;
    });
    nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    ASSERT_NE(h, nullptr) << open_error();
    nbio_begin_read(h);
    EXPECT_GT(iterate_to_end(h), 0);
    EXPECT_EQ(nbio_get_error(h), EIO) << "request " << failing;
    const size_t progress = nbio_get_progress(h);
    const auto *base = static_cast<const unsigned char *>(nbio_get_ptr(h, nullptr));
    ASSERT_NE(base, nullptr) << "request " << failing << ": the buffer is withheld after the read ended";
    ASSERT_NE(failed_at, nullptr) << "request " << failing << " was never made";
    const auto missed = static_cast<size_t>(static_cast<const unsigned char *>(failed_at) - base);
    EXPECT_LE(progress, missed) << "request " << failing << " failed at byte " << missed;
    const auto got = buffer_of(h);
    ASSERT_EQ(got.size(), file_len);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(std::min(progress, file_len)), content.begin()))
        << "request " << failing << ": the counted bytes are not the file's";
    nbio_free(h);
  }
}
