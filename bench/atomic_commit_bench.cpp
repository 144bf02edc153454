// Times every call of an NBIO_MODE_WRITE_ATOMIC save, side by side with a
// mode-1 save of the same size through the library and with two controls
// that make a replacement's system calls by hand (temporary file, fchmod,
// 64 KiB writes, then fdatasync or fsync, rename, directory fsync). The four
// run in turn, in a rotating order, each replacing its own file. Before
// every save (untimed) the page cache is written back and the benchmark's
// files are dropped from it, so no save inherits another's dirty pages or
// works in less free memory. Figures are medians in milliseconds, with the
// range over the runs.
//
//   nbio_atomic_commit_bench [--dir DIR] [--size MIB]... [--runs N] [--no-control]
//                            [--entries N]...
//
// DIR (default: the current directory) should be on the disk of interest; a
// tmpfs makes every sync free. Sizes default to 1 and 256 MiB; runs to 9.
// --no-control leaves out the two controls (for sizes where time matters).
// --entries times instead a mode-6 open and free in a directory of N other
// files, which the open reads through for stale temporary files.
#include <nbio/nbio.h>

#include <fcntl.h>
#include <sys/stat.h>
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One save: its data steps (all, the slowest, how many over 10 ms), then the
// commit calls (mode 1 has none: its last data step flushes).
struct Times {
  double data = 0, slowest_data_step = 0, steps_over_10ms = 0, flush = 0, sync = 0, rename = 0, sync_dir = 0;
};

void count_data_step(Times *t, double took) {
  t->data += took;
  t->slowest_data_step = std::max(t->slowest_data_step, took);
  if (took > 10) ++t->steps_over_10ms;
}

bool save_with_nbio(const std::string &target, unsigned mode, const std::vector<unsigned char> &content, Times *t) {
  nbio_t *h = nbio_open(target.c_str(), mode);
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
    if (call < data_calls)
      count_data_step(t, took);
    else if (call - data_calls < 4)
      *commit[call - data_calls] = took;
  }
  const bool ok = nbio_get_error(h) == 0;
  nbio_free(h);
  return ok;
}

// A replacement made by hand, with the permission bits set as the library
// sets them and the file synced by `sync_file`.
bool save_by_hand(const std::string &dir, const std::string &name, const std::vector<unsigned char> &content,
                  int (*sync_file)(int), Times *t) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string temp = "." + name + ".control.tmp";
  const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (dir_fd < 0 || fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t at = 0; at < content.size(); at += NBIO_STEP_SIZE) {
    const auto start = Clock::now();
    const size_t amount = std::min<size_t>(NBIO_STEP_SIZE, content.size() - at);
    ok &= write(fd, content.data() + at, amount) == static_cast<ssize_t>(amount);
    count_data_step(t, ms_since(start));
  }
  auto start = Clock::now();
  ok &= sync_file(fd) == 0;
  t->sync = ms_since(start);
  start = Clock::now();
  ok &= renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
  close(fd);
  t->rename = ms_since(start);
  start = Clock::now();
  ok &= fsync(dir_fd) == 0;
  t->sync_dir = ms_since(start);
  close(dir_fd);
  return ok;
}

enum class Kind { mode_6, mode_1, by_hand_fdatasync, by_hand_fsync };

struct Variant {
  const char *name;
  const char *file;
  Kind kind;
  std::vector<Times> runs;
};

bool save(const Variant &v, const std::string &dir, const std::vector<unsigned char> &content, Times *t) {
  switch (v.kind) {
    case Kind::mode_6:
      return save_with_nbio(dir + "/" + v.file, NBIO_MODE_WRITE_ATOMIC, content, t);
    case Kind::mode_1:
      return save_with_nbio(dir + "/" + v.file, NBIO_MODE_WRITE, content, t);
    case Kind::by_hand_fdatasync:
      return save_by_hand(dir, v.file, content, fdatasync, t);
    case Kind::by_hand_fsync:
      return save_by_hand(dir, v.file, content, fsync, t);
  }
  return false;
}

void drop_from_cache(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// "median [min-max]" of one figure over the runs.
void print_figure(const std::vector<Times> &runs, double Times::*field) {
  std::vector<double> v;
  for (const Times &t : runs) v.push_back(t.*field);
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf(" %9.3f [%.3f-%.3f]", median, v.front(), v.back());
}

// Median time of a mode-6 open and free beside `count` other files.
double open_beside(const std::string &dir, size_t count, int runs) {
  const std::string sub = dir + "/bench_entries";
  mkdir(sub.c_str(), 0755);
  for (size_t i = 0; i < count; ++i) close(open((sub + "/file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644));
  std::vector<double> took;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    nbio_free(nbio_open((sub + "/target").c_str(), NBIO_MODE_WRITE_ATOMIC));
    took.push_back(ms_since(start));
  }
  for (size_t i = 0; i < count; ++i) unlink((sub + "/file" + std::to_string(i)).c_str());
  rmdir(sub.c_str());
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = ".";
  std::vector<size_t> sizes;
  int runs = 9;
  bool controls = true;
  std::vector<size_t> entry_counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--size" && i + 1 < argc)
      sizes.push_back(std::strtoull(argv[++i], nullptr, 10) << 20);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--no-control")
      controls = false;
    else if (arg == "--entries" && i + 1 < argc)
      entry_counts.push_back(std::strtoull(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--size MIB]... [--runs N] [--no-control] [--entries N]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (!entry_counts.empty()) {
    std::printf("mode-6 open and free in %s beside N other files: median ms over %d\n", dir.c_str(), runs);
    for (const size_t count : entry_counts) std::printf("%9zu %9.3f\n", count, open_beside(dir, count, runs));
    return 0;
  }
  if (sizes.empty()) sizes = {1 << 20, 256u << 20};

  std::printf("ms per save in %s: median [min-max] over the runs\n", dir.c_str());
  for (const size_t bytes : sizes) {
    std::vector<unsigned char> content(bytes);
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    std::vector<Variant> variants = {{"mode 6", "bench_mode6", Kind::mode_6, {}},
                                     {"mode 1", "bench_mode1", Kind::mode_1, {}}};
    if (controls)
      variants.insert(variants.end(), {{"fdatasync", "bench_fdatasync", Kind::by_hand_fdatasync, {}},
                                       {"fsync", "bench_fsync", Kind::by_hand_fsync, {}}});
    // One untimed round first, so every later save replaces a file of its size.
    for (int r = -1; r < runs; ++r)
      for (size_t k = 0; k < variants.size(); ++k) {
        Variant &v = variants[(k + static_cast<size_t>(r + 1)) % variants.size()];
        sync();
        for (const Variant &other : variants) drop_from_cache(dir + "/" + other.file);
        Times t;
        if (!save(v, dir, content, &t)) {
          std::fprintf(stderr, "%s: save failed\n", v.name);
          return 1;
        }
        if (r >= 0) v.runs.push_back(t);
      }
    std::printf("\n%zu MiB, %d runs%s\n", bytes >> 20, runs,
                controls ? " (controls: by hand, fchmod, then fdatasync or fsync)" : "");
    std::printf("%-10s %-24s %-24s %-24s %-24s %-24s %-24s %-24s\n", "", "data steps", "slowest data step",
                "data steps > 10 ms", "flush", "file sync", "rename", "directory sync");
    for (Variant &v : variants) {
      std::printf("%-10s", v.name);
      print_figure(v.runs, &Times::data);
      print_figure(v.runs, &Times::slowest_data_step);
      print_figure(v.runs, &Times::steps_over_10ms);
      print_figure(v.runs, &Times::flush);
      print_figure(v.runs, &Times::sync);
      print_figure(v.runs, &Times::rename);
      print_figure(v.runs, &Times::sync_dir);
      std::printf("\n");
      unlink((dir + "/" + v.file).c_str());
    }
  }
  return 0;
}
