#include "support.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nbio_test {

void limit_file_size(unsigned long long bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

std::vector<unsigned char> pattern(size_t len, unsigned seed) {
  std::vector<unsigned char> bytes(len);
  for (size_t i = 0; i < len; ++i)
    bytes[i] = static_cast<unsigned char>(((i + seed) * 2654435761u) >> 13);
  return bytes;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

nbio_t *open_with_content(const std::string &file, unsigned mode, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), mode);
  if (!h) return nullptr;
  nbio_resize(h, content.size());
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  return h;
}

std::string open_error() {
  const int error = errno;
  return "open failed: errno " + std::to_string(error) + " (" + std::strerror(error) + "); ";
}

int iterate_to_end(nbio_t *handle, int limit) {
  // An async call returns at once while the device works, so its count says
  // nothing of time: such a handle gets a time limit instead.
  const bool async = nbio_is_async(handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int calls = 1; async || calls <= limit; ++calls) {
    if (nbio_iterate(handle)) return calls;
    if (async && std::chrono::steady_clock::now() > deadline) break;
  }
  return -1;
}

::testing::AssertionResult calls_are(int calls, int stream_calls) {
  if (async_run ? calls > 0 : calls == stream_calls) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "took " << calls << " calls, the stream takes " << stream_calls
                                       << (calls < 0 ? " (never ended)" : "");
}

bool ends_transfer(nbio_t *handle) { return nbio_is_async(handle) ? iterate_to_end(handle) > 0 : nbio_iterate(handle); }

bool stalls(nbio_t *handle) {
  if (!nbio_is_async(handle)) return !nbio_iterate(handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nbio_iterate(handle)) return false;
    if (nbio_get_error(handle) != 0) return true;
  }
  return false;
}

bool read_or_zero(const std::vector<unsigned char> &got, const std::vector<unsigned char> &file) {
  if (got.size() > file.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != file[i] && got[i] != 0) return false;
  return true;
}

std::vector<unsigned char> buffer_of(nbio_t *handle) {
  size_t len = 0;
  auto *data = static_cast<const unsigned char *>(nbio_get_ptr(handle, &len));
  if (!data) return {};
  return {data, data + len};
}

void ScratchDir::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nbio-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
}

void ScratchDir::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace nbio_test
