// Stepped and whole-file transfers: step counts and content, by length.
#include "support.hpp"

#include <cstring>

using namespace nbio_test;

namespace {

// Checks how many nbio_iterate calls a transfer takes and which bytes it moves, for lengths on
// both sides of the 65536-byte step. Each length in the table runs through the Transfer tests,
// where save writes a buffer out and load reads one back. Both return the call count for
// comparison with the table. The StepByStep tests drive handles directly to look at single steps,
// growth by resize and an untouched handle.
struct Case {
  size_t len;
  int stepped_calls;
};

// ceil(len / 65536), and one call for an empty transfer.
const Case cases[] = {{0, 1}, {1, 1}, {65535, 1}, {65536, 1}, {65537, 2}, {1048576, 16}, {1048577, 17}};

void PrintTo(const Case &c, std::ostream *os) { *os << c.len << " bytes"; }

// GoogleTest needs test names that are unique and made of letters, digits and underscores, so no
// length may appear twice in the table.
std::string name_of(const ::testing::TestParamInfo<Case> &info) { return "len_" + std::to_string(info.param.len); }

// Opens `file` in `mode`, grows the buffer to hold `content` and writes it.
int save(const std::string &file, unsigned mode, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), mode);
  if (!h) return -1;
  // The resize comes before nbio_get_ptr, so that the pointer and length describe the buffer that
  // is about to be filled.
  nbio_resize(h, content.size());
  size_t len = 0;
  void *data = nbio_get_ptr(h, &len);
  if (len != content.size()) return -1;
  // An empty transfer may have a null buffer, which memcpy must not be given even for zero bytes.
  if (len) std::memcpy(data, content.data(), len);
  nbio_begin_write(h);
  const int calls = iterate_to_end(h);
  EXPECT_EQ(nbio_get_error(h), 0);
  nbio_free(h);
  return calls;
}

// Reads `file` in `mode`; returns the calls it took and the buffer.
int load(const std::string &file, unsigned mode, std::vector<unsigned char> *content) {
  nbio_t *h = nbio_open(file.c_str(), mode);
  if (!h) return -1;
  nbio_begin_read(h);
  const int calls = iterate_to_end(h);
  EXPECT_EQ(nbio_get_error(h), 0);
  *content = buffer_of(h);
  nbio_free(h);
  return calls;
}

}  // namespace

class Transfer : public ScratchDir, public ::testing::WithParamInterface<Case> {};

TEST_P(Transfer, stepped_write_takes_one_call_per_64k_and_stores_the_buffer) {
  const auto content = pattern(GetParam().len);
  for (unsigned mode : {NBIO_MODE_WRITE, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WRITE_ALT}) {
    // Each mode starts from an empty file, so bytes saved by the previous mode cannot satisfy the
    // comparison.
    write_file(path("f"), {});
    EXPECT_TRUE(calls_are(save(path("f"), mode, content), GetParam().stepped_calls)) << "mode " << mode;
    EXPECT_EQ(read_file(path("f")), content) << "mode " << mode;
  }
}

TEST_P(Transfer, stepped_read_takes_one_call_per_64k_and_fills_the_buffer) {
  const auto content = pattern(GetParam().len, 7);
  write_file(path("f"), content);
  for (unsigned mode : {NBIO_MODE_READ, NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WRITE_ALT}) {
    std::vector<unsigned char> got;
    EXPECT_TRUE(calls_are(load(path("f"), mode, &got), GetParam().stepped_calls)) << "mode " << mode;
    EXPECT_EQ(got, content) << "mode " << mode;
  }
}

TEST_P(Transfer, whole_modes_move_everything_in_one_call) {
  const auto content = pattern(GetParam().len, 3);
  EXPECT_TRUE(calls_are(save(path("f"), NBIO_MODE_WRITE_WHOLE, content), 1));
  EXPECT_EQ(read_file(path("f")), content);
  std::vector<unsigned char> got;
  // This reads the file that the save above left behind, so the two halves must stay in this
  // order.
  EXPECT_TRUE(calls_are(load(path("f"), NBIO_MODE_READ_WHOLE, &got), 1));
  EXPECT_EQ(got, content);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Transfer, ::testing::ValuesIn(cases), name_of);

class StepByStep : public ScratchDir {};

TEST_F(StepByStep, a_step_past_64k_moves_only_the_remaining_byte) {
  SKIP_ON_ASYNC_RUN();
  write_file(path("f"), pattern(65537));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  nbio_begin_read(h);
  // The first call moves 65536 bytes and reports more to do; the second moves the last byte and
  // reports the end.
  EXPECT_FALSE(nbio_iterate(h));
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(buffer_of(h), pattern(65537));
  nbio_free(h);
}

TEST_F(StepByStep, mode_5_behaves_exactly_as_mode_2) {
  const auto original = pattern(150000, 1);
  const auto grown = pattern(300000, 2);
  std::vector<std::vector<unsigned char>> files;
  std::vector<std::vector<int>> calls;
  for (unsigned mode : {NBIO_MODE_READ_WRITE, NBIO_MODE_READ_WRITE_ALT}) {
    // Puts back the 150000 bytes, because the previous pass left 300000 in the file.
    write_file(path("f"), original);
    nbio_t *h = nbio_open(path("f").c_str(), mode);
    std::vector<int> seen;
    size_t len = 0;
    seen.push_back(nbio_get_ptr(h, &len) == nullptr);
    seen.push_back(static_cast<int>(len));
    nbio_begin_read(h);
    // 150000 bytes are two full steps and 18928 more, so three calls.
    seen.push_back(calls_are(iterate_to_end(h), 3));
    seen.push_back(buffer_of(h) == original);
    nbio_resize(h, grown.size());
    std::memcpy(nbio_get_ptr(h, nullptr), grown.data(), grown.size());
    nbio_begin_write(h);
    // 300000 bytes are four full steps and 37856 more, so five calls.
    seen.push_back(calls_are(iterate_to_end(h), 5));
    nbio_free(h);
    calls.push_back(seen);
    files.push_back(read_file(path("f")));
  }
  EXPECT_EQ(calls[0], calls[1]);
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[1], grown);
}

TEST_F(StepByStep, write_after_resize_in_mode_2_extends_the_file) {
  write_file(path("f"), pattern(1000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
  nbio_begin_read(h);
  iterate_to_end(h);
  nbio_resize(h, 100000);
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, nullptr));
  const auto tail = pattern(99000, 5);
  // Only the bytes from 1000 on are filled; the first 1000 must survive the resize from the read.
  std::memcpy(data + 1000, tail.data(), tail.size());
  nbio_begin_write(h);
  EXPECT_TRUE(calls_are(iterate_to_end(h), 2));
  nbio_free(h);
  auto expected = pattern(1000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(read_file(path("f")), expected);
}

TEST_F(StepByStep, begin_write_on_a_fresh_mode_1_handle_is_an_empty_transfer) {
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE);
  nbio_begin_write(h);
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), 0);
  // Starts at a value other than 0, so the check below shows that nbio_get_ptr stored the length.
  size_t len = 99;
  EXPECT_EQ(nbio_get_ptr(h, &len), nullptr);  // a buffer of length 0 may be null
  EXPECT_EQ(len, 0u);
  nbio_free(h);
  EXPECT_TRUE(read_file(path("f")).empty());
}
