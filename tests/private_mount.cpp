#include "private_mount.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nbio_test {

std::string enter_private_mounts() {
  static const std::string result = []() -> std::string {
    if (geteuid() != 0) return "not running as root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Without this, mounts made here would propagate back to the host.
    // The source and type are ignored here; valgrind wants them readable.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making mounts private: ") + std::strerror(errno);
    return "";
  }();
  return result;
}

std::string mount_small_tmpfs(const std::string &dir, size_t bytes) {
  const std::string entered = enter_private_mounts();
  if (!entered.empty()) return entered;
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("nbio-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("mount -t tmpfs: ") + std::strerror(errno);
  return "";
}

void unmount(const std::string &dir) {
  if (umount2(dir.c_str(), 0) != 0) umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace nbio_test
