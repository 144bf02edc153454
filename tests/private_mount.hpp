// Mounts for fault tests, made in a mount namespace of this process's own so
// that they vanish with the process even when a test dies half-way.
#pragma once

#include <string>

namespace nbio_test {

// Moves the calling thread into a private mount namespace (once) and mounts a
// tmpfs of `bytes` at `dir`. Returns an empty string on success, otherwise
// why it could not (not root, no permission to mount, ...).
std::string mount_small_tmpfs(const std::string &dir, size_t bytes);

// Enters the private mount namespace alone; the same result convention.
std::string enter_private_mounts();

// Unmounts `dir`, detaching it if it is still busy.
void unmount(const std::string &dir);

}  // namespace nbio_test
