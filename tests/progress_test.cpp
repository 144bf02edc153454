// nbio_get_progress: exact bytes moved while busy, the length otherwise.
#include "support.hpp"

#include <cerrno>
#include <cstring>

using namespace nbio_test;

namespace {

// Records progress after begin and after every step until the transfer ends.
std::vector<size_t> progress_per_step(nbio_t *h) {
  std::vector<size_t> seen{nbio_get_progress(h)};
  while (!nbio_iterate(h)) seen.push_back(nbio_get_progress(h));
  seen.push_back(nbio_get_progress(h));
  return seen;
}

struct Stepped {
  size_t len;
  std::vector<size_t> seen;
};

void PrintTo(const Stepped &c, std::ostream *os) { *os << c.len << " bytes"; }

const Stepped stepped[] = {
    {0, {0, 0}},
    {1, {0, 1}},
    {65536, {0, 65536}},
    {65537, {0, 65536, 65537}},
    {200000, {0, 65536, 131072, 196608, 200000}},
};

}  // namespace

class ProgressStepped : public ScratchDir, public ::testing::WithParamInterface<Stepped> {};

TEST_P(ProgressStepped, read_counts_each_step_then_reports_the_length) {
  write_file(path("f"), pattern(GetParam().len));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_EQ(progress_per_step(h), GetParam().seen);
  nbio_free(h);
}

TEST_P(ProgressStepped, write_counts_each_step_then_reports_the_length) {
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, GetParam().len);
  if (GetParam().len) std::memset(nbio_get_ptr(h, nullptr), 'x', GetParam().len);
  nbio_begin_write(h);
  EXPECT_EQ(progress_per_step(h), GetParam().seen);
  nbio_free(h);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ProgressStepped, ::testing::ValuesIn(stepped),
                         [](const auto &info) { return "len_" + std::to_string(info.param.len); });

class Progress : public ScratchDir {};

TEST_F(Progress, null_handle_gives_zero) { EXPECT_EQ(nbio_get_progress(nullptr), 0u); }

TEST_F(Progress, idle_states_report_the_length) {
  write_file(path("f"), pattern(200000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  EXPECT_EQ(nbio_get_progress(h), 200000u) << "fresh";
  nbio_resize(h, 300000);
  EXPECT_EQ(nbio_get_progress(h), 300000u) << "resized";
  nbio_begin_read(h);
  nbio_iterate(h);
  EXPECT_EQ(nbio_get_progress(h), 65536u) << "reading";
  nbio_cancel(h);
  EXPECT_EQ(nbio_get_progress(h), 300000u) << "cancelled";
  nbio_free(h);
}

TEST_F(Progress, whole_read_jumps_from_zero_to_the_length) {
  write_file(path("f"), pattern(300000));
  nbio_t *h = nbio_open(path("f").c_str(), NBIO_MODE_READ_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_begin_read(h);
  EXPECT_EQ(progress_per_step(h), (std::vector<size_t>{0, 300000}));
  nbio_free(h);
}

TEST_F(Progress, failed_write_reports_the_length_once_it_has_ended) {
  nbio_t *h = nbio_open("/dev/full", NBIO_MODE_WRITE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, 200000);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 200000);
  nbio_begin_write(h);
  EXPECT_TRUE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_error(h), ENOSPC);
  EXPECT_EQ(nbio_get_progress(h), 200000u);
  nbio_free(h);
}

TEST_F(Progress, stalled_whole_write_stays_at_zero) {
  nbio_t *h = nbio_open("/dev/full", NBIO_MODE_WRITE_WHOLE);
  ASSERT_NE(h, nullptr) << open_error();
  nbio_resize(h, 200000);
  std::memset(nbio_get_ptr(h, nullptr), 'x', 200000);
  nbio_begin_write(h);
  EXPECT_FALSE(nbio_iterate(h));
  EXPECT_EQ(nbio_get_progress(h), 0u);
  nbio_cancel(h);
  EXPECT_EQ(nbio_get_progress(h), 200000u);
  nbio_free(h);
}
