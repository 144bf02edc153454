// Fixtures for the atomic replacement mode: saving through it, listing what
// a save left in a directory, and running code in a private mount namespace.
#pragma once

#include "../support.hpp"

#include <functional>
#include <string>
#include <vector>

namespace nbio_test {

// Calls a mode-6 save of `len` bytes takes: mode 1's data calls, then flush,
// sync, rename and directory sync.
int atomic_calls(size_t len);

// Opens `file` in NBIO_MODE_WRITE_ATOMIC and fills the buffer with `content`;
// null when the open fails.
nbio_t *open_atomic_filled(const std::string &file, const std::vector<unsigned char> &content);

// Saves `content` over `file` through NBIO_MODE_WRITE_ATOMIC; returns the
// calls it took, or -1 with the handle's error (or errno) in `*error`.
int save_atomic(const std::string &file, const std::vector<unsigned char> &content, int *error = nullptr);

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> entries(const std::string &dir);

// Exit status of a child that could not set up what its test needs.
constexpr int child_skipped = 77;

// make_symlink (support.hpp) for a link to a directory, which Windows
// tells apart: empty on success, otherwise why not.
std::string make_directory_symlink(const std::string &target, const std::string &link);

// Whether `path` is a symbolic link (on Windows, any reparse point).
bool is_symlink(const std::string &path);

// Whether `path` is a regular file itself, not a link to one.
bool is_plain_file(const std::string &path);

#ifdef _WIN32

// A UTF-8 path as the wide string the system calls take.
std::wstring widen(const std::string &path);

// The file's FILE_ATTRIBUTE_* bits, INVALID_FILE_ATTRIBUTES if it cannot be
// asked; the link itself where it is one.
unsigned long attributes_of(const std::string &path);

#else

// Runs `body` in a child process with a private mount namespace, so mounts it
// makes vanish with it. The child exits with child_skipped when the namespace
// cannot be had (not root, or no CAP_SYS_ADMIN), else with what `body` returns.
ChildResult run_with_private_mounts(const std::function<int()> &body);

// A tmpfs of `bytes` mounted at `dir`; false if mounting failed.
bool mount_tmpfs(const std::string &dir, size_t bytes);

#endif

}  // namespace nbio_test
