/*
 * Times single nbio calls on Windows and reports one transfer's figures in a Transfer. Both timed
 * runs share a path: open the handle, give a writing one its bytes, begin, call nbio_iterate once
 * per turn of Pace, then free. One Calls object per run sees each timed call, so its slowest
 * becomes max_call_us. Data follows a pattern computed from the byte's offset, which lets a read
 * be checked without a second copy. The first failure is kept as text, and an open that fails ends
 * the run early.
 */
#include "slow_calls.hpp"

#include <nbio/nbio.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace slow_bench {
namespace {

double now_us() {
  static const double ticks_per_us = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Ticks per microsecond: a 10 MHz counter gives 10000000 / 1e6 = 10, so 25 ticks read as 2.5
    // us. The static keeps the frequency query to the first call.
    return static_cast<double>(frequency.QuadPart) / 1e6;
  }();
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return static_cast<double>(ticks.QuadPart) / ticks_per_us;
}

// Differs from page to page and from MiB to MiB, so bytes that land at the
// wrong offset show.
unsigned char pattern(size_t at) { return static_cast<unsigned char>(at ^ (at >> 12) ^ (at >> 20)); }

void fill(unsigned char *data, size_t from, size_t len) {
  for (size_t i = 0; i < len; ++i) data[i] = pattern(from + i);
}

// Compares whole values, so `mode` must come without flags; NBIO_MODE_WRITE combined with
// NBIO_ASYNC would match none of these.
bool writes(unsigned mode) {
  return mode == NBIO_MODE_WRITE || mode == NBIO_MODE_WRITE_WHOLE || mode == NBIO_MODE_WRITE_ATOMIC;
}

std::string errno_text(const char *what, int error) { return std::string(what) + " failed with errno " + std::to_string(error); }

// Times calls and keeps the slowest.
class Calls {
 public:
  template <class Call>
  double time(Call &&call) {
    const double from = now_us();
    call();
    const double us = now_us() - from;
    slowest_ = std::max(slowest_, us);
    return us;
  }
  double slowest() const { return slowest_; }

 private:
  double slowest_ = 0;
};

// Waits, spinning, for the next turn of the caller's loop: a sleep on
// Windows lasts a millisecond or more, four turns.
class Pace {
 public:
  Pace() : next_(now_us()) {}
  void wait() {
    // The deadline moves on from the last deadline, not from now, so a slow call doesn't shift
    // later turns. With deadlines at 250, 500, 750 and so on, a call that returns at 1100 is
    // followed by three turns without a wait (500, 750, 1000) and then a spin until 1250.
    next_ += call_gap_us;
    while (now_us() < next_) YieldProcessor();
  }

 private:
  double next_;
};

// A writing handle's buffer, grown and filled by the caller; nbio_resize
// and the filling touch no device, so they are left out of the timing.
std::string give_bytes(nbio_t *handle, size_t len) {
  nbio_resize(handle, len);
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(handle, nullptr));
  if (!data) return errno_text("nbio_resize", nbio_get_error(handle));
  fill(data, 0, len);
  return "";
}

std::string check_read(nbio_t *handle, size_t len) {
  if (const int error = nbio_get_error(handle)) return errno_text("the read", error);
  size_t got = 0;
  const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(handle, &got));
  if (got != len || !data) return "the read gave " + std::to_string(got) + " of " + std::to_string(len) + " bytes";
  for (size_t i = 0; i < len; ++i)
    if (data[i] != pattern(i)) return "the read gave a wrong byte at " + std::to_string(i);
  return "";
}

// The length alone: reading 16 MiB back would take longer than the save.
std::string check_written(const std::string &path, size_t len) {
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &attributes))
    return "the saved file cannot be found (error " + std::to_string(GetLastError()) + ")";
  const size_t size = (size_t{attributes.nFileSizeHigh} << 32) | attributes.nFileSizeLow;
  return size == len ? "" : "the saved file has " + std::to_string(size) + " of " + std::to_string(len) + " bytes";
}

}  // namespace

std::string make_file(const std::string &path, size_t len) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot create " + path + " (error " + std::to_string(GetLastError()) + ")";
  std::vector<unsigned char> chunk(std::min<size_t>(len, size_t{1} << 20));
  std::string why;
  for (size_t done = 0; done < len && why.empty();) {
    const auto amount = static_cast<DWORD>(std::min(chunk.size(), len - done));
    // Filled afresh from the file offset on each turn, so the pattern stays right even after a
    // short write. A `len` of 0 skips the loop and leaves an empty file.
    fill(chunk.data(), done, amount);
    DWORD wrote = 0;
    // A write that succeeds with 0 bytes counts as a failure too, since `done` would otherwise
    // never advance.
    if (!WriteFile(file, chunk.data(), amount, &wrote, nullptr) || wrote == 0)
      why = "cannot write " + path + " (error " + std::to_string(GetLastError()) + ")";
    done += wrote;
  }
  CloseHandle(file);
  return why;
}

// Opens `path` for a timed transfer, the open counted among its calls;
// null with the failure in `t`.
nbio_t *open_timed(Calls &calls, Transfer &t, const std::string &path, unsigned mode, unsigned flags) {
  nbio_t *handle = nullptr;
  t.open_us = calls.time([&] { handle = nbio_open(path.c_str(), mode | flags); });
  if (!handle) t.failure = errno_text("nbio_open", errno);
  return handle;
}

Transfer time_transfer(const std::string &path, unsigned mode, unsigned flags, size_t len) {
  Transfer t;
  Calls calls;
  const double start = now_us();
  nbio_t *handle = open_timed(calls, t, path, mode, flags);
  if (!handle) return t;
  // Not among the timed calls, but total_ms still includes it.
  if (writes(mode)) t.failure = give_bytes(handle, len);
  calls.time([&] { writes(mode) ? nbio_begin_write(handle) : nbio_begin_read(handle); });
  Pace pace;
  for (bool done = false; !done;) {
    pace.wait();
    calls.time([&] { done = nbio_iterate(handle); });
  }
  // Must come before nbio_free, as it reads the handle's own buffer. Its time counts towards
  // total_ms.
  if (!writes(mode) && t.failure.empty()) t.failure = check_read(handle, len);
  if (writes(mode) && t.failure.empty() && nbio_get_error(handle))
    t.failure = errno_text("the save", nbio_get_error(handle));
  t.free_us = calls.time([&] { nbio_free(handle); });
  t.total_ms = (now_us() - start) / 1e3;
  t.max_call_us = calls.slowest();
  // Runs after the free and after the figures are taken, so looking up the file's size adds to
  // none of them.
  if (writes(mode) && t.failure.empty()) t.failure = check_written(path, len);
  return t;
}

Transfer time_cancel(const std::string &path, unsigned mode, unsigned flags, size_t len, double cancel_after_ms) {
  Transfer t;
  Calls calls;
  const double start = now_us();
  nbio_t *handle = open_timed(calls, t, path, mode, flags);
  if (!handle) return t;
  t.failure = give_bytes(handle, len);
  calls.time([&] { nbio_begin_write(handle); });
  const double begun = now_us();
  Pace pace;
  bool done = false;
  // The clock starts once nbio_begin_write has returned and is looked at before each wait, so the
  // cancel can come a gap and one nbio_iterate late. A limit of 20 ms is 20000 us, about 80 turns
  // of 250 us.
  while (!done && now_us() - begun < cancel_after_ms * 1e3) {
    pace.wait();
    calls.time([&] { done = nbio_iterate(handle); });
  }
  // The cancel is still called and timed in this case; the failure text marks its figure as one of
  // a finished save.
  if (done && t.failure.empty()) t.failure = "the save finished before the cancel";
  t.cancel_us = calls.time([&] { nbio_cancel(handle); });
  t.free_us = calls.time([&] { nbio_free(handle); });
  t.total_ms = (now_us() - start) / 1e3;
  t.max_call_us = calls.slowest();
  return t;
}

}  // namespace slow_bench
