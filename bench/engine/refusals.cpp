/*
 * Installs a small seccomp program that answers one system call number with EPERM and lets the
 * others through. The variant names map to io_uring calls; null or empty installs nothing, an
 * unknown name gives false.
 */
#include "refusals.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace engine_bench {

bool refuse_syscall(long nr) {
  // On a match the jump falls through to the EPERM return; otherwise it skips one instruction, to
  // the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // no_new_privs comes first, as the kernel refuses a filter from an unprivileged process without
  // it.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool apply_refusal(const char *variant) {
  if (!variant || !*variant) return true;
  if (std::strcmp(variant, "setup refused") == 0) return refuse_syscall(__NR_io_uring_setup);
  if (std::strcmp(variant, "enter refused") == 0) return refuse_syscall(__NR_io_uring_enter);
  return false;
}

}  // namespace engine_bench
