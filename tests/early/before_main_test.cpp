// An async load begun before main, by a static object's constructor in an
// object file that comes before the library on the link line (as a
// program's own objects do): the library's own start-up code runs after
// it, and must not lose what that load has in flight nor stall the loads
// that come after it.
#include "../pattern.hpp"

#include <nbio/nbio.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using nbio_test::pattern;

namespace {

constexpr size_t early_len = 8u << 20;  // far more than one call hands out

bool write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Steps a started load to its end, waiting between the calls; false if it
// is still busy at `limit`.
bool finish_within(nbio_t *h, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!nbio_iterate(h)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    nbio_wait(h, 100);
  }
  return true;
}

// Made before main: writes its file, opens it async, begins the load and
// makes one call, leaving requests in flight. What went wrong is kept for
// the test to report, since nothing can be asserted yet.
struct EarlyLoad {
  std::string dir;
  std::string file;
  std::vector<unsigned char> content = pattern(early_len, 1);
  nbio_t *handle = nullptr;
  std::string failure;

  EarlyLoad() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nbio-before-main-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      failure = "mkdtemp " + tmpl + ": " + std::strerror(errno);
      return;
    }
    dir = tmpl;
    file = dir + "/early.bin";
    if (!write_bytes(file, content)) {
      failure = "writing " + file + ": " + std::strerror(errno);
      return;
    }
    handle = nbio_open(file.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
    if (!handle) {
      failure = "nbio_open " + file + ": " + std::strerror(errno);
      return;
    }
    nbio_begin_read(handle);
    nbio_iterate(handle);
  }

  // The test lists its cases in a run of its own, which never finishes the
  // load: the handle is left to the exit, busy, but the files go.
  ~EarlyLoad() {
    if (!file.empty()) std::remove(file.c_str());
    if (!dir.empty()) std::remove((dir + "/later.bin").c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

EarlyLoad early;

}  // namespace

TEST(BeforeMain, a_load_begun_in_a_constructor_and_the_next_load_both_finish_exact) {
  ASSERT_TRUE(early.failure.empty()) << "before main: " << early.failure;
  ASSERT_TRUE(nbio_is_async(early.handle)) << "the early handle is not on an engine";
  ASSERT_TRUE(finish_within(early.handle, std::chrono::seconds(30)))
      << "the load begun before main is still busy after 30 s, at " << nbio_get_progress(early.handle) << " of "
      << early_len << " bytes";
  EXPECT_EQ(nbio_get_error(early.handle), 0) << "the early load: " << std::strerror(nbio_get_error(early.handle));
  size_t len = 0;
  const auto *got = static_cast<const unsigned char *>(nbio_get_ptr(early.handle, &len));
  EXPECT_TRUE(got && len == early_len && std::memcmp(got, early.content.data(), len) == 0)
      << "the early load holds other bytes";
  nbio_free(early.handle);
  early.handle = nullptr;

  // A load begun in main, once the engine has answered everything the early
  // one had in flight.
  const std::string later = early.dir + "/later.bin";
  const auto content = pattern(early_len, 2);
  ASSERT_TRUE(write_bytes(later, content)) << later << ": " << std::strerror(errno);
  nbio_t *h = nbio_open(later.c_str(), NBIO_MODE_READ | NBIO_ASYNC);
  ASSERT_NE(h, nullptr) << later << ": " << std::strerror(errno);
  nbio_begin_read(h);
  ASSERT_TRUE(finish_within(h, std::chrono::seconds(30)))
      << "the load begun in main is still busy after 30 s, at " << nbio_get_progress(h) << " of " << early_len
      << " bytes: the engine stalls after a load begun before main";
  EXPECT_EQ(nbio_get_error(h), 0) << "the load begun in main: " << std::strerror(nbio_get_error(h));
  got = static_cast<const unsigned char *>(nbio_get_ptr(h, &len));
  EXPECT_TRUE(got && len == early_len && std::memcmp(got, content.data(), len) == 0)
      << "the load begun in main holds other bytes";
  nbio_free(h);
}
