// SPDX-License-Identifier: MIT
// The engines' reads made in the caller's call when the page cache already
// holds their bytes.
#include "nbio_os.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// cachestat(2) came with Linux 6.5, after the C library's headers here, and
// has one number on every architecture that numbers its calls in common.
#if defined(__NR_cachestat)
constexpr long cachestat_call = __NR_cachestat;
#elif defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || \
                             defined(__arm__) || defined(__riscv) || defined(__loongarch__))
constexpr long cachestat_call = 451;
#else
constexpr long cachestat_call = -1;
#endif

struct cache_range {
  uint64_t off, len;
};
struct cache_counts {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

// A read refused with RWF_NOWAIT still starts readahead and a device
// request of its own before the engine's read is even made: for a batch of
// cold files that doubles the device's notifications. So once a read has
// missed, the cache is asked first (which touches no device) until a read
// hits again; warm files pay nothing for it.
std::atomic<bool> reads_missing{false};
std::atomic<bool> cannot_ask{cachestat_call < 0};
// Asked at first use: a load may begin before main.
std::atomic<uint64_t> page_size{0};

// 1: every page of the range is cached; 0: some page is not; -1: the
// system cannot tell.
int range_cached(int fd, size_t amount, uint64_t offset) {
  if (cannot_ask.load(std::memory_order_relaxed)) return -1;
  cache_range range{offset, amount};
  cache_counts counts{};
  if (syscall(cachestat_call, fd, &range, &counts, 0) != 0) {
    // A kernel without the call says so once for all. EPERM is a file's
    // own answer (recent kernels answer only for files the caller may
    // write or owns), or a sandbox's for every file: either way the read
    // is tried, as where nothing was asked.
    if (errno == ENOSYS) cannot_ask.store(true, std::memory_order_relaxed);
    return -1;
  }
  uint64_t page = page_size.load(std::memory_order_relaxed);
  if (page == 0) {
    const long asked = sysconf(_SC_PAGESIZE);
    page = asked > 0 ? static_cast<uint64_t>(asked) : 4096;
    page_size.store(page, std::memory_order_relaxed);
  }
  const uint64_t pages = (offset + amount - 1) / page - offset / page + 1;
  return counts.nr_cache >= pages ? 1 : 0;
}

void note_hit(bool hit) {
  if (reads_missing.load(std::memory_order_relaxed) != !hit) reads_missing.store(!hit, std::memory_order_relaxed);
}

}  // namespace

// A refused attempt is no failure of the caller's call: errno is kept.
int nbio_os_read_if_cached(int fd, char *at, size_t amount, uint64_t offset) {
#ifdef RWF_NOWAIT
  const int saved = errno;
  if (amount > 0 && reads_missing.load(std::memory_order_relaxed) && range_cached(fd, amount, offset) == 0) {
    errno = saved;
    return -EAGAIN;
  }
  iovec piece{at, amount};
  const ssize_t moved = preadv2(fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  // Kernels before 4.14 know no such flag.
  const bool cannot_tell = moved < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS);
  errno = saved;
  if (!cannot_tell) note_hit(moved >= 0 && static_cast<size_t>(moved) == amount);
  // A short read may only have met pages not yet cached: the rest goes to
  // a worker, as the whole piece would have.
  if (moved > 0 || (moved == 0 && amount == 0)) return static_cast<int>(moved);
  return cannot_tell ? -EOPNOTSUPP : -EAGAIN;
#else
  (void)fd;
  (void)at;
  (void)amount;
  (void)offset;
  return -EAGAIN;
#endif
}
