#include "atomic_support.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nbio_test {

int atomic_calls(size_t len) {
  const size_t data_calls = len == 0 ? 1 : (len + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE;
  return static_cast<int>(data_calls) + 4;
}

nbio_t *open_atomic_filled(const std::string &file, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), NBIO_MODE_WRITE_ATOMIC);
  if (!h) return nullptr;
  nbio_resize(h, content.size());
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  return h;
}

int save_atomic(const std::string &file, const std::vector<unsigned char> &content, int *error) {
  errno = 0;
  nbio_t *h = open_atomic_filled(file, content);
  if (!h) {
    if (error) *error = errno;
    return -1;
  }
  nbio_begin_write(h);
  int calls = iterate_to_end(h);
  if (error) *error = nbio_get_error(h);
  if (nbio_get_error(h) != 0) calls = -1;
  nbio_free(h);
  return calls;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ChildResult run_with_private_mounts(const std::function<int()> &body) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) _exit(child_skipped);
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) _exit(child_skipped);
    _exit(body());
  });
}

bool mount_tmpfs(const std::string &dir, size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return mount("nbio-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace nbio_test
