/*
 * Each function here moves one file by one route, through nbio or through plain system and stdio
 * calls, and fills a Sample with what that cost. Thin wrappers choose a mode or a preparation and
 * hand over to a shared body, which times the open apart from the whole and lets StepClock and
 * CpuClock write into the sample as the transfer runs. Loaded bytes are checked after the clock
 * has stopped, against the content fill_pattern produces, so a load needs its file written that
 * way beforehand. The small cases go through repeat instead and report just a mean.
 */
#include "cases.hpp"

#include <nbio/nbio.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {
namespace {

// Reads the monotonic clock, which setting the wall time does not move, so differences serve as
// durations. The seconds are widened to 64 bits before the multiplication: 3 s and 500 ns give
// 3000000500, more than a 32-bit int can hold.
int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The low byte of the offset alone would repeat every 256 bytes and hide a piece that landed at a
// wrong multiple of that. Folding in the next three bytes helps tell such places apart: offsets 0,
// 256 and 512 give 0, 1 and 2.
unsigned char pattern_byte(size_t i) { return static_cast<unsigned char>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)); }

// One byte in every page and the last one: cheap, and a misplaced or missing
// piece shows.
bool has_pattern(const void *data, size_t size) {
  // An empty block passes before the pointer is looked at, so null is accepted with size 0. The
  // final check below relies on this too, since it reads at size - 1.
  if (size == 0) return true;
  if (!data) return false;
  const auto *bytes = static_cast<const unsigned char *>(data);
  // The stride is three short of 4096, so no 4 KiB page is stepped over and the probed position
  // drifts: offsets 0 and 4093 in the first page, then 4090 in the second.
  for (size_t i = 0; i < size; i += 4093)
    if (bytes[i] != pattern_byte(i)) return false;
  return bytes[size - 1] == pattern_byte(size - 1);
}

// The aligned interior of a block is all a huge page can back.
void advise_huge(void *data, size_t size) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB. A 4 MiB block at address 3 MiB gives 4 and 6
  // MiB, one huge page; a 1 MiB block there gives 4 MiB for both, and no advice is issued.
  const uintptr_t begin = (at + huge - 1) & ~(huge - 1);
  const uintptr_t end = (at + size) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// Faults the whole block in at once. madvise() takes whole pages only, and
// kernels before 5.14 lack the advice: then a write to each page does it.
void populate(unsigned char *data, size_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  // Rounds outward, unlike advise_huge, so the partial pages at both ends are faulted in as well.
  // Those pages can also hold neighbouring heap data, which the advice leaves unchanged.
  const uintptr_t begin = at & ~(page - 1);
  const uintptr_t end = (at + size + page - 1) & ~(page - 1);
  if (madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return;
  // This fallback overwrites a byte in each page, so the block must not hold wanted data yet;
  // read_pieces calls it ahead of the read.
  for (size_t i = 0; i < size; i += page) data[i] = 0;
}

int64_t cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// CPU time over the transfer: the caller's thread against the whole
// process, whose kernel workers (threads of the process) do an async
// handle's copying.
struct CpuClock {
  Sample &sample;
  // Both readings are taken when the object is built, so where a case declares it decides where
  // the CPU accounting begins. The sample is not touched until stop() runs.
  int64_t caller = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
  int64_t process = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  void stop() {
    // The process figure contains the caller's share. With 1 ms for the caller and 5 ms for the
    // process, the other threads used 4 ms.
    sample.caller_cpu_ns = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - caller;
    sample.process_cpu_ns = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process;
  }
};

// Splits a transfer into consecutive laps, the first one starting when the object is built. It
// should therefore be declared right before the loop it measures, or setup work lands in the first
// step.
struct StepClock {
  Sample &sample;
  int64_t started = now_ns();
  void lap() {
    const int64_t t = now_ns();
    // Once max_steps laps are stored, later ones are dropped and the step count stays at the
    // limit, while the start time still moves on. For a very long transfer the steps then add up
    // to less than total_ns.
    if (sample.steps < max_steps) sample.step_ns[sample.steps++] = t - started;
    started = t;
  }
};

// A whole-file write that keeps failing would stay busy for ever: give up
// after a minute. An async handle's calls return at once while the device
// works, so their count says nothing of time.
bool step_to_end(nbio_t *h, StepClock &clock) {
  // The deadline is looked at between calls, so a call that blocks runs to its own end first.
  const int64_t give_up = now_ns() + int64_t{60} * 1000000000;
  while (!nbio_iterate(h)) {
    clock.lap();
    if (now_ns() > give_up) {
      // The handle is released here on giving up, so after a false result the caller must not use
      // or free it again.
      nbio_cancel(h);
      nbio_free(h);
      return false;
    }
  }
  clock.lap();
  return true;
}

// The same with the caller asleep between calls, as a loop with other work
// would be; the caller's CPU time is then what the calls themselves cost,
// without the sleeps.
bool step_to_end_pausing(nbio_t *h, StepClock &clock, int64_t pause_ns) {
  const int64_t give_up = now_ns() + int64_t{60} * 1000000000;
  const timespec pause{0, pause_ns};
  int64_t in_calls = 0;
  for (;;) {
    const int64_t before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const bool done = nbio_iterate(h);
    // Just the thread's CPU time across nbio_iterate is added up; reading the clocks, storing the
    // lap and going to sleep stay out of the sum.
    in_calls += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - before;
    clock.lap();
    if (done) break;
    if (now_ns() > give_up) {
      nbio_cancel(h);
      nbio_free(h);
      return false;
    }
    nanosleep(&pause, nullptr);
    // Restarts the lap after the sleep, which would otherwise be counted as part of the next step.
    clock.started = now_ns();
  }
  // This value is provisional: CpuClock::stop() writes the same field, so save_with_module keeps a
  // copy and puts it back.
  clock.sample.caller_cpu_ns = in_calls;
  return true;
}

// Shared body of the whole-file loads. The total runs from before the open until the data pointer
// is in hand, while the CPU figures start after the open and end with the last step.
bool load_with_module(const Job &job, Sample &sample, unsigned mode) {
  const int64_t t0 = now_ns();
  nbio_t *h = nbio_open(job.path, mode);
  sample.open_ns = now_ns() - t0;
  if (!h) return false;
  CpuClock cpu{sample};
  nbio_begin_read(h);
  StepClock clock{sample};
  // No nbio_free on this path, because step_to_end has already released the handle.
  if (!step_to_end(h, clock)) return false;
  cpu.stop();
  size_t len = 0;
  void *data = nbio_get_ptr(h, &len);
  sample.total_ns = now_ns() - t0;
  // The error and the length are tested before the content, so has_pattern reads no further than
  // the size the job promised.
  const bool ok = nbio_get_error(h) == 0 && len == job.size && has_pattern(data, len);
  nbio_free(h);
  return ok;
}

bool nbio_stepped(const Job &job, Sample &sample) { return load_with_module(job, sample, NBIO_MODE_READ); }
bool nbio_whole(const Job &job, Sample &sample) { return load_with_module(job, sample, NBIO_MODE_READ_WHOLE); }
bool nbio_async(const Job &job, Sample &sample) { return load_with_module(job, sample, NBIO_MODE_READ | NBIO_ASYNC); }

// Spins rather than sleeps, so the caller's thread stays busy on its CPU as it would be while
// drawing.
void spin_for(int64_t ns) {
  const int64_t until = now_ns() + ns;
  while (now_ns() < until) {
  }
}

// A loop that draws a frame (16.7 ms of work on the caller's thread), then
// steps the load until `budget_ns` has passed or, with 0, once. Each entry of
// step_ns is one frame's stepping time; the frame count is the step count.
bool paced_load(const Job &job, Sample &sample, unsigned mode, int64_t budget_ns) {
  constexpr int64_t frame_ns = 16700000;
  const int64_t t0 = now_ns();
  nbio_t *h = nbio_open(job.path, mode);
  sample.open_ns = now_ns() - t0;
  if (!h) return false;
  nbio_begin_read(h);
  bool done = false;
  // Every frame uses one entry of step_ns, so the loop also ends when the entries run out. The
  // load is then unfinished, counts as failed and is cancelled before the free.
  while (!done && sample.steps < max_steps) {
    spin_for(frame_ns);
    const int64_t started = now_ns();
    // The call comes before the budget test, so each frame makes at least one. A budget of 0 stops
    // after exactly one, since elapsed time is never below 0; with 1 ms, the last call may start
    // just inside the budget and end beyond it.
    do done = nbio_iterate(h);
    while (!done && now_ns() - started < budget_ns);
    sample.step_ns[sample.steps++] = now_ns() - started;
  }
  // The total includes the simulated drawing: a load spread over 10 frames takes at least 167 ms,
  // however little time the steps need.
  sample.total_ns = now_ns() - t0;
  size_t len = 0;
  const void *data = nbio_get_ptr(h, &len);
  const bool ok = done && nbio_get_error(h) == 0 && len == job.size && has_pattern(data, len);
  if (!done) nbio_cancel(h);
  nbio_free(h);
  return ok;
}

bool nbio_paced_1ms(const Job &job, Sample &sample) { return paced_load(job, sample, NBIO_MODE_READ, 1000000); }
bool nbio_async_paced_1ms(const Job &job, Sample &sample) {
  return paced_load(job, sample, NBIO_MODE_READ | NBIO_ASYNC, 1000000);
}
bool nbio_async_paced_call(const Job &job, Sample &sample) {
  return paced_load(job, sample, NBIO_MODE_READ | NBIO_ASYNC, 0);
}

// Reads the rest of the file in calls of at most `most` bytes.
bool read_all(int fd, unsigned char *data, size_t size, size_t most, Sample *steps) {
  StepClock clock{*steps};
  for (size_t done = 0; done < size;) {
    // The last request is cut to what remains. For 150000 bytes in calls of 65536, the requests
    // are 65536, 65536 and 18928, provided no read comes back short.
    const size_t want = size - done < most ? size - done : most;
    const ssize_t got = read(fd, data + done, want);
    // Zero means the file ended before `size` bytes arrived, so a file that is too short fails
    // just like a read error. A short but positive read simply leads to another round.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
    clock.lap();
  }
  return true;
}

// The buffer is allocated and written before the clock starts, so the time holds the open and the
// copy out of the kernel but not the page faults of fresh memory. That makes it the mark to
// compare the other loads with.
bool copy_limit(const Job &job, Sample &sample) {
  auto *data = static_cast<unsigned char *>(std::malloc(job.size));
  if (!data) return false;
  // Not zero: the compiler would fold malloc and a zero fill into calloc,
  // which leaves fresh pages untouched.
  std::memset(data, 0xa5, job.size);
  const int64_t t0 = now_ns();
  const int fd = open(job.path, O_RDONLY);
  sample.open_ns = now_ns() - t0;
  CpuClock cpu{sample};
  // Passing the size as the limit too asks for everything in one read; the loop goes on if the
  // kernel returns less, as Linux does above about 2 GiB.
  bool ok = fd >= 0 && read_all(fd, data, job.size, job.size, &sample);
  cpu.stop();
  sample.total_ns = now_ns() - t0;
  ok = ok && has_pattern(data, job.size);
  if (fd >= 0) close(fd);
  std::free(data);
  return ok;
}

// How a piecewise read prepares its buffer and its file before the pieces.
struct Prepare {
  bool huge = false;      // advise huge pages on the buffer
  bool populate = false;  // fault the whole buffer in at open
  bool faulted = false;   // a buffer faulted in before the clock starts
  // Given for the whole file right after the open; with the default value no call is made.
  int advice = POSIX_FADV_NORMAL;
};

bool read_pieces(const Job &job, Sample &sample, Prepare prepare) {
  // With `faulted`, the memory is obtained and touched before t0. Otherwise the pointer stays null
  // here and the allocation below falls inside the measured open, with the page faults following
  // during the reads or in populate.
  auto *data = static_cast<unsigned char *>(prepare.faulted ? std::malloc(job.size) : nullptr);
  if (data) std::memset(data, 0xa5, job.size);
  const int64_t t0 = now_ns();
  const int fd = open(job.path, O_RDONLY);
  if (!data) data = static_cast<unsigned char *>(std::malloc(job.size));
  if (fd < 0 || !data) return false;
  // The huge page advice has to precede populate: pages faulted in first would already be backed
  // by small ones.
  if (prepare.huge) advise_huge(data, job.size);
  if (prepare.populate) populate(data, job.size);
  // A length of 0 makes the advice reach to the end of the file.
  if (prepare.advice != POSIX_FADV_NORMAL) posix_fadvise(fd, 0, 0, prepare.advice);
  sample.open_ns = now_ns() - t0;
  bool ok = read_all(fd, data, job.size, piece, &sample);
  sample.total_ns = now_ns() - t0;
  ok = ok && has_pattern(data, job.size);
  close(fd);
  std::free(data);
  return ok;
}

bool read_64k(const Job &job, Sample &sample) { return read_pieces(job, sample, {}); }
bool read_64k_thp(const Job &job, Sample &sample) { return read_pieces(job, sample, {.huge = true}); }
bool read_64k_thp_populate(const Job &job, Sample &sample) {
  return read_pieces(job, sample, {.huge = true, .populate = true});
}
bool read_64k_faulted(const Job &job, Sample &sample) { return read_pieces(job, sample, {.faulted = true}); }
bool read_64k_faulted_seq(const Job &job, Sample &sample) {
  return read_pieces(job, sample, {.faulted = true, .advice = POSIX_FADV_SEQUENTIAL});
}
bool read_64k_faulted_willneed(const Job &job, Sample &sample) {
  return read_pieces(job, sample, {.faulted = true, .advice = POSIX_FADV_WILLNEED});
}

// The allocation counts towards the open time, and the first touch of its pages falls within the
// fread.
bool fread_whole(const Job &job, Sample &sample) {
  const int64_t t0 = now_ns();
  FILE *f = std::fopen(job.path, "rb");
  auto *data = static_cast<unsigned char *>(std::malloc(job.size));
  if (!f || !data) return false;
  sample.open_ns = now_ns() - t0;
  bool ok = std::fread(data, 1, job.size, f) == job.size;
  sample.total_ns = now_ns() - t0;
  ok = ok && has_pattern(data, job.size);
  std::fclose(f);
  std::free(data);
  return ok;
}

bool mmap_memcpy(const Job &job, Sample &sample) {
  const int64_t t0 = now_ns();
  const int fd = open(job.path, O_RDONLY);
  struct stat st {};
  // The size is compared before mapping because touching a mapped page that lies wholly past the
  // end of the file raises SIGBUS instead of returning an error.
  if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != job.size) return false;
  auto *data = static_cast<unsigned char *>(std::malloc(job.size));
  void *map = mmap(nullptr, job.size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (!data || map == MAP_FAILED) return false;
  sample.open_ns = now_ns() - t0;
  // Neither side has been touched yet, so this copy also pays for the page faults on the mapping
  // and on the fresh buffer.
  std::memcpy(data, map, job.size);
  sample.total_ns = now_ns() - t0;
  const bool ok = has_pattern(data, job.size);
  munmap(map, job.size);
  close(fd);
  std::free(data);
  return ok;
}

// Filling the buffer is the caller's work, not the save's: it is left out of
// the time, as it is for the baseline.
bool save_with_module(const Job &job, Sample &sample, unsigned mode, int64_t pause_ns = 0) {
  const int64_t t0 = now_ns();
  nbio_t *h = nbio_open(job.path, mode);
  if (!h) return false;
  nbio_resize(h, job.size);
  sample.open_ns = now_ns() - t0;
  size_t len = 0;
  auto *data = static_cast<unsigned char *>(nbio_get_ptr(h, &len));
  // A null pointer is acceptable only for an empty save, where there is nothing to fill.
  if (len != job.size || (len > 0 && !data)) return false;
  fill_pattern(data, len);
  const int64_t t1 = now_ns();
  CpuClock cpu{sample};
  nbio_begin_write(h);
  StepClock clock{sample};
  if (!(pause_ns > 0 ? step_to_end_pausing(h, clock, pause_ns) : step_to_end(h, clock))) return false;
  // cpu.stop() overwrites caller_cpu_ns with the span since the save began, sleeps' overhead
  // included. The sum made by step_to_end_pausing is held across that call and restored; the
  // process figure is kept from stop().
  const int64_t in_calls = sample.caller_cpu_ns;
  cpu.stop();
  if (pause_ns > 0) sample.caller_cpu_ns = in_calls;
  // Joins two spans and leaves out the fill between them: 1 ms to open and resize, 20 ms of
  // filling and 5 ms of writing give 6 ms.
  sample.total_ns = sample.open_ns + now_ns() - t1;
  const bool ok = nbio_get_error(h) == 0;
  nbio_free(h);
  return ok;
}

bool nbio_stepped_save(const Job &job, Sample &sample) { return save_with_module(job, sample, NBIO_MODE_WRITE); }
bool nbio_whole_save(const Job &job, Sample &sample) { return save_with_module(job, sample, NBIO_MODE_WRITE_WHOLE); }
bool nbio_async_save(const Job &job, Sample &sample) {
  return save_with_module(job, sample, NBIO_MODE_WRITE | NBIO_ASYNC);
}
bool nbio_async_save_paused(const Job &job, Sample &sample) {
  // The pause is in nanoseconds, so the caller sleeps 50 us between calls.
  return save_with_module(job, sample, NBIO_MODE_WRITE | NBIO_ASYNC, 50000);
}

// The baseline for the saves: the content is ready before the clock starts, and the file is
// created or truncated within the timed open. Nothing is synced, so the time covers handing the
// data to the kernel, not its arrival on the disk.
bool write_64k(const Job &job, Sample &sample) {
  auto *data = static_cast<unsigned char *>(std::malloc(job.size));
  if (!data) return false;
  fill_pattern(data, job.size);
  const int64_t t0 = now_ns();
  const int fd = open(job.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  sample.open_ns = now_ns() - t0;
  if (fd < 0) return false;
  CpuClock cpu{sample};
  StepClock clock{sample};
  bool ok = true;
  for (size_t done = 0; ok && done < job.size;) {
    const size_t want = job.size - done < piece ? job.size - done : piece;
    const ssize_t put = write(fd, data + done, want);
    ok = put > 0;
    // A short write advances by what was accepted, and the next round sends the rest from there.
    if (ok) done += static_cast<size_t>(put);
    clock.lap();
  }
  cpu.stop();
  sample.total_ns = now_ns() - t0;
  close(fd);
  std::free(data);
  return ok;
}

// The small cases repeat their work job.reps times and report the mean.
template <typename Body>
bool repeat(const Job &job, Sample &sample, Body body) {
  bool ok = true;
  const int64_t t0 = now_ns();
  // The body stands first in the condition so that it runs even after a failure. Every repetition
  // then counts in the mean, and one failure still makes the result false.
  for (int i = 0; i < job.reps; ++i) ok = body() && ok;
  // With zero repetitions the divisor becomes 1, which avoids a division by zero.
  sample.total_ns = (now_ns() - t0) / (job.reps > 0 ? job.reps : 1);
  return ok;
}

// Covers the handle's whole life in each repetition, from open to free. The job's size must be at
// least 1, as the check reads the last byte.
bool small_with_module(const Job &job, Sample &sample, unsigned mode) {
  return repeat(job, sample, [&] {
    nbio_t *h = nbio_open(job.path, mode);
    if (!h) return false;
    nbio_begin_read(h);
    while (!nbio_iterate(h)) {
    }
    size_t len = 0;
    const auto *data = static_cast<const unsigned char *>(nbio_get_ptr(h, &len));
    // One byte is compared instead of the has_pattern walk, because this check sits inside the
    // timed body.
    const bool ok = len == job.size && data && data[len - 1] == pattern_byte(len - 1);
    nbio_free(h);
    return ok;
  });
}

bool nbio_small(const Job &job, Sample &sample) { return small_with_module(job, sample, NBIO_MODE_READ); }
bool nbio_async_small(const Job &job, Sample &sample) {
  return small_with_module(job, sample, NBIO_MODE_READ | NBIO_ASYNC);
}

bool nbio_open_free(const Job &job, Sample &sample) {
  return repeat(job, sample, [&] {
    nbio_t *h = nbio_open(job.path, NBIO_MODE_READ);
    nbio_free(h);
    return h != nullptr;
  });
}

// The allocation and its release are timed with the stream calls, to match the module's cases,
// where the handle provides the buffer. As there, the size must be at least 1.
bool stdio_with(const Job &job, Sample &sample, bool unbuffered) {
  return repeat(job, sample, [&] {
    FILE *f = std::fopen(job.path, "rb");
    if (!f) return false;
    // The buffering mode has to be set after the open and before the first read on the stream.
    if (unbuffered) std::setvbuf(f, nullptr, _IONBF, 0);
    auto *data = static_cast<unsigned char *>(std::malloc(job.size));
    const bool ok = data && std::fread(data, 1, job.size, f) == job.size && data[job.size - 1] == pattern_byte(job.size - 1);
    std::fclose(f);
    std::free(data);
    return ok;
  });
}

bool stdio_small(const Job &job, Sample &sample) { return stdio_with(job, sample, false); }
bool stdio_small_unbuffered(const Job &job, Sample &sample) { return stdio_with(job, sample, true); }

}  // namespace

// With `from`, a file can be produced piece by piece: a second 64 KiB piece passes 65536, and its
// first byte is pattern_byte(65536), which is 1, just as in a single fill.
void fill_pattern(unsigned char *data, size_t size, size_t from) {
  for (size_t i = 0; i < size; ++i) data[i] = pattern_byte(from + i);
}

// Built once, on the first call. A child process receives a case as its position in this table, so
// parent and child must agree on the order. Some functions appear in several groups: they neither
// evict the page cache nor wait for an idle machine, so that state has to be arranged before the
// run.
const std::vector<Case> &all_cases() {
  static const std::vector<Case> cases = {
      {"nbio_stepped", Group::load, "module, mode 0, 64 KiB steps", nbio_stepped},
      {"nbio_whole", Group::load, "module, mode 3, one call", nbio_whole},
      {"nbio_async", Group::load, "module, mode 0 | NBIO_ASYNC", nbio_async},
      {"copy_limit", Group::load, "read(2) into a pre-faulted buffer", copy_limit},
      {"read_64k", Group::load, "read(2) 64 KiB pieces, fresh malloc", read_64k},
      {"read_64k_thp", Group::load, "same, buffer advised MADV_HUGEPAGE", read_64k_thp},
      {"read_64k_thp_populate", Group::load, "same, and MADV_POPULATE_WRITE at open", read_64k_thp_populate},
      {"fread_whole", Group::load, "one fread of the whole file", fread_whole},
      {"mmap_memcpy", Group::load, "mmap plus memcpy", mmap_memcpy},
      {"nbio_stepped_save", Group::save, "module, mode 1, 64 KiB steps", nbio_stepped_save},
      {"nbio_whole_save", Group::save, "module, mode 4, one call", nbio_whole_save},
      {"nbio_async_save", Group::save, "module, mode 1 | NBIO_ASYNC", nbio_async_save},
      {"nbio_async_save_paused", Group::save, "same, 50 us asleep between calls", nbio_async_save_paused},
      {"write_64k", Group::save, "write(2) 64 KiB pieces", write_64k},
      {"nbio_stepped_cold", Group::cold, "module, mode 0, 64 KiB steps", nbio_stepped},
      {"nbio_async_cold", Group::cold, "module, mode 0 | NBIO_ASYNC", nbio_async},
      {"copy_limit_cold", Group::cold, "read(2) into a pre-faulted buffer", copy_limit},
      {"read_64k_cold", Group::cold, "read(2) 64 KiB pieces, fresh malloc", read_64k},
      {"read_64k_faulted_cold", Group::cold, "same, buffer pre-faulted", read_64k_faulted},
      {"read_64k_seq_cold", Group::cold, "same, and POSIX_FADV_SEQUENTIAL", read_64k_faulted_seq},
      {"read_64k_willneed_cold", Group::cold, "same, and POSIX_FADV_WILLNEED", read_64k_faulted_willneed},
      {"nbio_stepped_idle", Group::idle, "module, mode 0, 64 KiB steps", nbio_stepped},
      {"read_64k_idle", Group::idle, "read(2) 64 KiB pieces, fresh malloc", read_64k},
      {"read_64k_thp_idle", Group::idle, "same, buffer advised MADV_HUGEPAGE", read_64k_thp},
      {"nbio_paced_1ms", Group::paced, "mode 0, steps for 1 ms a frame", nbio_paced_1ms},
      {"nbio_async_paced_1ms", Group::paced, "mode 0 | NBIO_ASYNC, 1 ms a frame", nbio_async_paced_1ms},
      {"nbio_async_paced_call", Group::paced, "mode 0 | NBIO_ASYNC, one call a frame", nbio_async_paced_call},
      {"nbio_small", Group::small, "module: open, mode 0 read, free", nbio_small},
      {"nbio_async_small", Group::small, "same, mode 0 | NBIO_ASYNC", nbio_async_small},
      {"nbio_open_free", Group::small, "module: open and free", nbio_open_free},
      {"stdio_small", Group::small, "fopen, malloc, fread, fclose, free", stdio_small},
      {"stdio_small_unbuffered", Group::small, "same, stream unbuffered", stdio_small_unbuffered},
  };
  return cases;
}

}  // namespace bench
