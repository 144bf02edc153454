// The shared build loaded and unloaded again and again, as plugin hosts
// and language bindings do: each cycle starts async loads on the engine and
// unloads the library once its handles are freed. The engine's threads must
// never be left running in unmapped code, and the cycles must not pile up
// threads or descriptors.
#include "../pattern.hpp"

#include <nbio/nbio.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef NBIO_SHARED_VARIANT
#error "NBIO_SHARED_VARIANT names the shared build to load"
#endif

using nbio_test::pattern;

namespace {

constexpr int cycles = 200;

// The process's threads, leaving out io_uring's own workers (named iou-...),
// which the kernel starts and ends as the ring's load changes.
int count_threads() {
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::FILE *f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
    char comm[32] = "";
    if (f) {
      if (!std::fgets(comm, sizeof comm, f)) comm[0] = '\0';
      std::fclose(f);
    } else if (errno == ENOENT) {
      continue;  // ended since the listing
    }
    if (std::strncmp(comm, "iou-", 4) != 0) ++n;
  }
  closedir(d);
  return n;
}

// The process's open descriptors, leaving out the one the listing holds.
int count_descriptors() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;
}

// The interface, as the cycle finds it in the library it has just loaded.
struct Api {
  decltype(&nbio_open) open;
  decltype(&nbio_begin_read) begin_read;
  decltype(&nbio_iterate) iterate;
  decltype(&nbio_wait) wait;
  decltype(&nbio_get_error) get_error;
  decltype(&nbio_get_ptr) get_ptr;
  decltype(&nbio_free) free;
};

template <typename F>
bool find(void *lib, const char *name, F &out, std::string &why) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out) why = std::string("dlsym ") + name + ": " + dlerror();
  return out != nullptr;
}

class DlopenCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/nbio-dlopen-XXXXXX";
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr) << t << ": " << std::strerror(errno);
    dir_ = name.data();
    for (size_t i = 0; i < 2; ++i) {
      files_.push_back(dir_ + "/f" + std::to_string(i));
      contents_.push_back(pattern(i == 0 ? 8u << 20 : 512u << 10, static_cast<unsigned>(i) + 1));
      std::FILE *f = std::fopen(files_[i].c_str(), "wb");
      ASSERT_NE(f, nullptr) << files_[i] << ": " << std::strerror(errno);
      const bool written = std::fwrite(contents_[i].data(), 1, contents_[i].size(), f) == contents_[i].size();
      ASSERT_TRUE(std::fclose(f) == 0 && written) << files_[i];
    }
  }
  void TearDown() override {
    for (const std::string &f : files_) std::remove(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // One cycle: load, resolve, both files loaded at once and checked, the
  // handles freed, unload. Empty when all went well, else what went wrong.
  std::string cycle() {
    void *lib = dlopen(NBIO_SHARED_VARIANT, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::string("dlopen: ") + dlerror();
    std::string why;
    Api nbio{};
    if (!find(lib, "nbio_open", nbio.open, why) || !find(lib, "nbio_begin_read", nbio.begin_read, why) ||
        !find(lib, "nbio_iterate", nbio.iterate, why) || !find(lib, "nbio_wait", nbio.wait, why) ||
        !find(lib, "nbio_get_error", nbio.get_error, why) || !find(lib, "nbio_get_ptr", nbio.get_ptr, why) ||
        !find(lib, "nbio_free", nbio.free, why)) {
      dlclose(lib);
      return why;
    }
    nbio_t *handles[2] = {};
    for (size_t i = 0; i < 2 && why.empty(); ++i) {
      handles[i] = nbio.open(files_[i].c_str(), NBIO_MODE_READ | NBIO_ASYNC);
      if (!handles[i]) why = "nbio_open " + files_[i] + ": " + std::strerror(errno);
      else nbio.begin_read(handles[i]);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done[2] = {handles[0] == nullptr, handles[1] == nullptr};
    while (!(done[0] && done[1])) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Freeing a busy handle aborts; the library stays loaded.
        return why + " loads still busy after a minute";
      }
      for (size_t i = 0; i < 2; ++i)
        if (!done[i]) done[i] = nbio.iterate(handles[i]);
      if (!done[0]) nbio.wait(handles[0], 100);
    }
    for (size_t i = 0; i < 2; ++i) {
      if (!handles[i]) continue;
      size_t len = 0;
      const auto *got = static_cast<const unsigned char *>(nbio.get_ptr(handles[i], &len));
      if (why.empty() && nbio.get_error(handles[i]) != 0)
        why = files_[i] + ": the load ended with " + std::strerror(nbio.get_error(handles[i]));
      else if (why.empty() && !(got && len == contents_[i].size() && std::memcmp(got, contents_[i].data(), len) == 0))
        why = files_[i] + ": the load holds other bytes";
      nbio.free(handles[i]);
    }
    if (dlclose(lib) != 0 && why.empty()) why = std::string("dlclose: ") + dlerror();
    return why;
  }

  std::string dir_;
  std::vector<std::string> files_;
  std::vector<std::vector<unsigned char>> contents_;
};

}  // namespace

TEST_F(DlopenCycles, loads_across_load_and_unload_cycles_end_exact_and_leave_nothing_growing) {
  int threads_after_first = -1;
  int fds_after_first = -1;
  for (int i = 1; i <= cycles; ++i) {
    const std::string why = cycle();
    ASSERT_TRUE(why.empty()) << "cycle " << i << " of " << cycles << ": " << why;
    if (i == 1) {
      threads_after_first = count_threads();
      fds_after_first = count_descriptors();
      ASSERT_GT(threads_after_first, 0) << "/proc/self/task: " << std::strerror(errno);
      ASSERT_GE(fds_after_first, 0) << "/proc/self/fd: " << std::strerror(errno);
    }
  }
  // The worker pool grows as work comes, up to 16 threads; a copy of the
  // engine per cycle would add hundreds.
  constexpr int pool_growth = 16;
  EXPECT_LE(count_threads(), threads_after_first + pool_growth)
      << "threads after " << cycles << " cycles, against " << threads_after_first << " after the first";
  EXPECT_LE(count_descriptors(), fds_after_first)
      << "descriptors after " << cycles << " cycles, against " << fds_after_first << " after the first";
}
