/*
 * Runs whole atomic saves for the tests, works out how many calls they should take and inspects
 * what lies on disk afterwards. save_atomic builds on open_atomic_filled, then steps the write to
 * its end and frees the handle. Questions about links rest on attributes_of on Windows and on
 * std::filesystem elsewhere, where a test can also run among mounts of its own.
 */
#include "atomic_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nbio_test {

int atomic_calls(size_t len) {
  // Rounds up, except that an empty save still takes one data call: 0 bytes give 1 + 4 = 5,
  // NBIO_STEP_SIZE + 1 bytes give 2 + 4 = 6.
  const size_t data_calls = len == 0 ? 1 : (len + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE;
  return static_cast<int>(data_calls) + 4;
}

nbio_t *open_atomic_filled(const std::string &file, const std::vector<unsigned char> &content) {
  nbio_t *h = nbio_open(file.c_str(), NBIO_MODE_WRITE_ATOMIC);
  if (!h) return nullptr;
  nbio_resize(h, content.size());
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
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
  // Directory order is unspecified; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef _WIN32

std::wstring widen(const std::string &path) { return fs_path(path).wstring(); }

unsigned long attributes_of(const std::string &path) { return GetFileAttributesW(widen(path).c_str()); }

std::string make_directory_symlink(const std::string &target, const std::string &link) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(widen(link).c_str(), fs_path(target).make_preferred().c_str(), flags))
    return "cannot make symbolic links here: Windows error " + std::to_string(GetLastError());
  if (is_symlink(link)) return {};
  RemoveDirectoryW(widen(link).c_str());
  return "this system makes no symbolic links (Wine 8 reports success and makes none)";
}

bool is_symlink(const std::string &path) {
  const DWORD attributes = attributes_of(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
  // count as a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_plain_file(const std::string &path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

#else

std::string make_directory_symlink(const std::string &target, const std::string &link) {
  return make_symlink(target, link);
}

bool is_symlink(const std::string &path) { return std::filesystem::is_symlink(path); }

bool is_plain_file(const std::string &path) {
  // symlink_status looks at the link itself, where status would follow it to its target.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
}

ChildResult run_with_private_mounts(const std::function<int()> &body) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) _exit(child_skipped);
    // The new namespace can inherit shared propagation, which would pass its mounts back to the
    // parent's; MS_REC makes the mounts below / private as well.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) _exit(child_skipped);
    _exit(body());
  });
}

bool mount_tmpfs(const std::string &dir, size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return mount("nbio-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

#endif

}  // namespace nbio_test
