// Times each commit step of an NBIO_MODE_WRITE_ATOMIC save, for 1 MiB and
// 256 MiB, against a control that makes the same calls by hand without
// starting writeback during the data steps (no sync_file_range). Library and
// control runs alternate, so both see the same machine; the figures are
// medians in milliseconds. Each size is saved twice over: replacing an
// existing file of the same size, and creating a new one, because the rename
// over an existing file also frees the replaced file's blocks.
//
//   nbio_atomic_commit_bench [DIR [REPEATS]]
//
// DIR (default: the current directory) should be on the disk of interest; a
// tmpfs makes every sync free.
#include <nbio/nbio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Data phase (its whole time and its slowest step), then the four commit steps.
struct Times {
  double data = 0, slowest_data_step = 0, flush = 0, sync = 0, rename = 0, sync_dir = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool save_with_nbio(const std::string &target, const std::vector<unsigned char> &content, Times *t) {
  nbio_t *h = nbio_open(target.c_str(), NBIO_MODE_WRITE_ATOMIC);
  if (!h) return false;
  nbio_resize(h, content.size());
  std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  const size_t data_calls = (content.size() + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE;
  double *commit[] = {&t->flush, &t->sync, &t->rename, &t->sync_dir};
  nbio_begin_write(h);
  bool done = false;
  for (size_t call = 0; !done; ++call) {
    const auto start = Clock::now();
    done = nbio_iterate(h);
    const double took = ms_since(start);
    if (call < data_calls) {
      t->data += took;
      t->slowest_data_step = std::max(t->slowest_data_step, took);
    } else if (call - data_calls < 4) {
      *commit[call - data_calls] = took;
    }
  }
  const bool ok = nbio_get_error(h) == 0;
  nbio_free(h);
  return ok;
}

// The same system calls in the same steps, minus sync_file_range.
bool save_by_hand(const std::string &dir, const std::string &name, const std::vector<unsigned char> &content,
                  Times *t) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string temp = "." + name + ".control.tmp";
  const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (dir_fd < 0 || !f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  bool ok = true;
  for (size_t at = 0; at < content.size(); at += NBIO_STEP_SIZE) {
    const auto start = Clock::now();
    const size_t amount = std::min<size_t>(NBIO_STEP_SIZE, content.size() - at);
    ok &= std::fwrite(content.data() + at, 1, amount, f) == amount;
    const double took = ms_since(start);
    t->data += took;
    t->slowest_data_step = std::max(t->slowest_data_step, took);
  }
  auto start = Clock::now();
  ok &= std::fflush(f) == 0;
  t->flush = ms_since(start);
  start = Clock::now();
  ok &= fdatasync(fd) == 0;
  t->sync = ms_since(start);
  start = Clock::now();
  ok &= renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
  std::fclose(f);
  t->rename = ms_since(start);
  start = Clock::now();
  ok &= fsync(dir_fd) == 0;
  t->sync_dir = ms_since(start);
  close(dir_fd);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char *what, const std::vector<Times> &lib, const std::vector<Times> &control, double Times::*field) {
  std::vector<double> a, b;
  for (const Times &t : lib) a.push_back(t.*field);
  for (const Times &t : control) b.push_back(t.*field);
  const double ma = median(a), mb = median(b);
  std::printf("  %-34s %10.3f %10.3f", what, ma, mb);
  if (mb > 0.001) std::printf(" %8.2f", ma / mb);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 0;
  struct Size {
    size_t bytes;
    int repeats;
  };
  const Size sizes[] = {{1 << 20, repeats ? repeats : 22}, {256u << 20, repeats ? repeats : 8}};
  std::printf("median ms per step in %s (nbio starts writeback each MiB with sync_file_range; control does not)\n",
              dir.c_str());
  for (const Size &size : sizes)
    for (const bool replacing : {true, false}) {
      std::vector<unsigned char> content(size.bytes);
      for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
      std::vector<Times> lib, control;
      for (int r = 0; r < size.repeats; ++r) {
        if (!replacing) {
          unlink((dir + "/bench_nbio").c_str());
          unlink((dir + "/bench_control").c_str());
          sync();
        }
        Times a, b;
        // Alternate which goes first, so neither always inherits the other's writeback.
        const bool lib_first = r % 2 == 0;
        if (lib_first && !save_with_nbio(dir + "/bench_nbio", content, &a)) return 1;
        if (!save_by_hand(dir, "bench_control", content, &b)) return 1;
        if (!lib_first && !save_with_nbio(dir + "/bench_nbio", content, &a)) return 1;
        // The first replacement has nothing to replace.
        if (replacing && r == 0) continue;
        lib.push_back(a);
        control.push_back(b);
      }
      unlink((dir + "/bench_nbio").c_str());
      unlink((dir + "/bench_control").c_str());
      std::printf("%zu MiB, %s, %zu runs each: %10s %10s %8s\n", size.bytes >> 20,
                  replacing ? "replacing a file" : "new file", lib.size(), "nbio", "control", "ratio");
      report("data steps (all)", lib, control, &Times::data);
      report("slowest data step", lib, control, &Times::slowest_data_step);
      report("flush", lib, control, &Times::flush);
      report("fdatasync file", lib, control, &Times::sync);
      report("rename", lib, control, &Times::rename);
      report("fsync directory", lib, control, &Times::sync_dir);
    }
  return 0;
}
