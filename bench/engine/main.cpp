// nbio_engine_bench: the asynchronous engines (ring, workers, and the stream
// calls as a third) against the baselines a caller would otherwise use, each
// case in a fresh process per engine and round, the order shuffled every
// round. Prints the tables and the targets, and writes engine_results.csv
// (every round), engine_summary.csv (medians and ranges) and
// engine_targets.csv.
#include "cases.hpp"
#include "results.hpp"

#include <liburing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace engine_bench;

const char usage[] =
    "usage: nbio_engine_bench [--dir DIR] [--csv DIR] [--rounds N] [--cases LIST] [--smoke] [--keep]\n"
    "  --dir DIR     put the scratch directory in DIR, on a real disk (default: .)\n"
    "  --csv DIR     write the CSV files into DIR (default: .)\n"
    "  --rounds N    rounds of every case (default 5; the slow device at most 3)\n"
    "  --cases LIST  only these cases, e.g. 2,5 (default: 1-6)\n"
    "  --smoke       every case tiny, one round, for CI (seconds)\n";

// The defaults make a full run: all six cases, five rounds, with the scratch directory and the CSV
// files under the current directory.
struct Options {
  std::string dir = ".", csv = ".";
  int rounds = 5;
  std::vector<int> cases = {1, 2, 3, 4, 5, 6};
  bool smoke = false;
};

// One way to run a case. The label names its figures in the results, while env and variant reach
// the child through its environment and its arguments.
struct Engine {
  std::string label;
  const char *env;      // NBIO_ENGINE's value, or null to leave it unset
  const char *variant;  // a refusal the child installs, or ""
};

using CaseFn = int (*)(const Settings &);

// A row of the table below. A case's run returns 0 when all went well, and that value becomes the
// child's exit status.
struct Case {
  int number;
  const char *title;
  CaseFn run;
  bool refusals;   // also run under the seccomp refusals
  int most_rounds;
};

const Case cases[] = {
    {1, "900 async handles at once, soft RLIMIT_NOFILE 1024", many_handles, false, 100},
    {2,
     "Small files, 64 async handles in flight vs an open/fstat/read/close loop, libuv's pool (16 threads) and a raw "
     "ring, 64 files in flight each",
     small_files, false, 100},
    {3, "A device at 5 ms a request (FUSE), one call every 250 us", slow_device, true, 3},
    {4, "256 MiB saved over an existing file, one call per 16.7 ms frame, vs a thread polled once a frame", frame_save,
     false, 100},
    {5,
     "256 MiB warm load vs libuv (16 threads, 32 x 1 MiB) and a raw ring (64 x 1 MiB, 32 a call, IOSQE_ASYNC); "
     "cpu: the process's CPU time over the load, every thread's, the io_uring kernel workers' included",
     large_load, false, 100},
    {6, "What a single-threaded caller pays: iterate p50, the engine's start; CPU of a process whose handles are idle",
     [](const Settings &s) {
       // Both parts run before a status is chosen, so the idle figures are still emitted when
       // call_costs fails. The first nonzero status wins.
       const int costs = call_costs(s), idle = idle_cpu(s);
       return costs != 0 ? costs : idle;
     },
     false, 100},
};

// Null for a number not in the table, which parse uses to refuse a --cases entry and child to
// refuse its argument.
const Case *find_case(int number) {
  for (const Case &c : cases)
    if (c.number == number) return &c;
  return nullptr;
}

// False for an unknown option or one whose value is missing; main then prints the usage and exits
// with 2. Options apply in order, so a --rounds after --smoke replaces its single round.
bool parse(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (arg == "--dir" && has_value) {
      o.dir = argv[++i];
    } else if (arg == "--csv" && has_value) {
      o.csv = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      // atoi gives 0 for text that is no number, so the check below refuses that too.
      o.rounds = std::atoi(argv[++i]);
      if (o.rounds < 1) return false;
    } else if (arg == "--cases" && has_value) {
      o.cases.clear();
      // For "2,5" strtol stops at the comma, p steps over it, and the second pass reads 5 and ends
      // on the null. In "2x" or "2,,5" the next pass starts on a character that is no digit, end
      // stays at p and the list is refused.
      for (const char *p = argv[++i]; *p;) {
        char *end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || !find_case(static_cast<int>(n))) return false;
        o.cases.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (arg == "--smoke") {
      o.smoke = true;
      o.rounds = 1;
    } else {
      return false;
    }
  }
  return true;
}

// The child's side: argv is --child CASE SCRATCH ROUND VARIANT SMOKE.
int child(char **argv) {
  const Case *c = find_case(std::atoi(argv[2]));
  if (!c) return 2;
  // A case that hangs (a device that never answers) ends its child, not
  // the run.
  alarm(300);
  // Settings takes its fields in another order than the arguments come, hence the indexes 3, 6, 4,
  // 5.
  Settings s{argv[3], std::strcmp(argv[6], "1") == 0, std::atoi(argv[4]), argv[5]};
  return c->run(s);
}

// Writes the files the cases load and save over. Each call stands left of "&& ok", so one failure
// is remembered but the rest are still tried.
bool prepare(const std::string &dir, bool smoke) {
  const Layout l = layout(smoke);
  bool ok = true;
  for (const auto &[size, count] : {std::pair{4 * kib, l.small_4k}, std::pair{64 * kib, l.small_64k}}) {
    const std::string sub = dir + "/small-" + std::to_string(size / kib) + "k";
    ok = mkdir(sub.c_str(), 0755) == 0 && ok;
    for (size_t i = 0; i < count; ++i) ok = write_file(small_path(dir, size, i), size, i) && ok;
  }
  // The final 0 is the same one large_load and idle_cpu pass to page_check when they verify the
  // loaded bytes; change them together.
  ok = write_file(load_path(dir), l.load_size, 0) && ok;
  ok = write_file(save_path(dir), l.save_size, 0) && ok;
  // Flushes the new files to disk now, so that their writeback does not run under the first timed
  // cases.
  sync();
  return ok;
}

// Asks the kernel by making a tiny ring and dropping it, since io_uring may be absent or forbidden
// to this process.
bool rings_allowed() {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) != 0) return false;
  io_uring_queue_exit(&ring);
  return true;
}

struct ChildRun {
  std::string out;
  // The exit code, or 128 plus the signal's number: a child ended by its 300 s alarm gives 128 +
  // 14 = 142. It stays -1 if the pipe, the fork or the wait failed.
  int status = -1;
};

// Runs one case in a new process image and collects what it prints. The fresh exec means no
// thread, ring or library state carries over from an earlier run.
ChildRun spawn(const std::string &self, const Case &c, const Engine &e, const std::string &scratch, int round,
               bool smoke) {
  ChildRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
    // original ends close.
    dup2(pipe_fds[1], 1);
    // The engine variables are set or cleared explicitly, so the environment of whoever started
    // the benchmark cannot change which engine a row measures.
    unsetenv("NBIO_NO_URING");
    if (e.env)
      setenv("NBIO_ENGINE", e.env, 1);
    else
      unsetenv("NBIO_ENGINE");
    // libuv reads this when its pool starts, so it must be in place before the exec; the case
    // titles promise 16 threads.
    setenv("UV_THREADPOOL_SIZE", "16", 1);
    const std::string number = std::to_string(c.number), r = std::to_string(round);
    // Seven arguments before the null, the count main tests for. An empty variant still takes its
    // place, which keeps the smoke flag at index 6.
    const char *args[] = {self.c_str(), "--child", number.c_str(), scratch.c_str(), r.c_str(), e.variant,
                          smoke ? "1" : "0", nullptr};
    execv(self.c_str(), const_cast<char **>(args));
    // Reached only if the exec failed. _exit leaves alone the stdio buffers copied from the
    // parent, which exit would print a second time.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see the end of the output.
  close(pipe_fds[1]);
  char buf[4096];
  // The pipe is drained before waitpid, since a child that filled it would block in write while
  // the parent waited for its exit.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string read_line(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

void remove_tree(const std::string &dir) {
  const std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// What each case is measured against; a cancel on the slow device should
// take at most 1.2 times one of its 5 ms requests.
std::vector<Target> target_list() {
  // The flag tells a floor (true) from a ceiling (false): the cancel row is a ceiling of 1.2 * 5 =
  // 6 ms. Row names may be fragments, as "tight" is of "256 MiB, tight loop", so renaming a row or
  // figure in a case means changing it here.
  return {
      {1, "handles", "async loaded right", true, 900, ""},
      {2, " 4 KiB cold", "best peer / nbio", true, 1, "ring"},
      {2, " 4 KiB cold", "best peer / nbio", true, 0.9, "workers"},
      {2, "64 KiB cold", "best peer / nbio", true, 1, ""},
      {2, " 4 KiB warm", "ratio", true, 0.95, ""},
      {2, "64 KiB warm", "ratio", true, 1, ""},
      {2, " 4 KiB cold, open on the engine", "max call us", false, 200, ""},
      {2, "", "max call us", false, 2000, ""},
      {3, "mode", "max call us", false, 1000, ""},
      {3, "opened on the engine", "open ms", false, 1, ""},
      {3, "mode", "free ms", false, 1, ""},
      {3, "cancelled", "cancel ms", false, 1.2 * 5, ""},
      {3, "mode", "right", true, 1, ""},
      {4, "async", "nbio frames", false, 16, ""},
      {4, "mode 1 async, 256 MiB, open on the engine", "nbio ms in calls", false, 2, ""},
      {5, "tight", "better / nbio", true, 1, ""},
      {5, "250 us", "better / nbio", true, 1, ""},
      {5, "frame", "nbio calls", false, 8, ""},
      {5, "", "workers speed / ring", true, 0.95, "workers vs ring"},
      {5, "", "cpu vs libuv", false, 1.2, ""},
      {6, "single", "first async open us", false, 200, ""},
      {6, "single", "running iterate max ns", false, 200000, ""},
      {6, "idle", "idle cpu ms per s", false, 1, ""},
  };
}

}  // namespace

int main(int argc, char **argv) {
  // Comes before parse, which would refuse --child.
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) return child(argv);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(usage, stderr);
    return 2;
  }
  char self[4096];
  // The link gives the path of the running binary whatever argv[0] says. readlink adds no
  // terminator, so a byte is kept for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::string scratch = o.dir + "/nbio-engine-bench-XXXXXX";
  // mkdtemp replaces the six X's in place, so from here on scratch holds the real name.
  if (!mkdtemp(scratch.data())) {
    std::perror(scratch.c_str());
    return 1;
  }
  utsname u;
  uname(&u);
  const double load_at_start = load_average();
  std::printf("nbio_engine_bench%s: %ld CPUs, Linux %s, load average %.2f, %d round(s); medians [min-max]; scratch %s\n",
              o.smoke ? " --smoke" : "", sysconf(_SC_NPROCESSORS_ONLN), u.release, load_at_start, o.rounds,
              scratch.c_str());
  std::printf("transparent huge pages: %s\n", read_line("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
  std::fflush(stdout);
  if (!prepare(scratch, o.smoke)) {
    std::fprintf(stderr, "could not write the scratch files under %s\n", scratch.c_str());
    remove_tree(scratch);
    return 1;
  }
  std::vector<Engine> engines;
  if (rings_allowed())
    engines.push_back({"ring", "ring", ""});
  else
    std::printf("note: this process may not make io_uring rings; the ring engine and the raw ring are left out\n");
  engines.push_back({"workers", "workers", ""});
  engines.push_back({"streams", "streams", ""});
  // Used only by cases marked refusals. The first leaves NBIO_ENGINE unset, the second asks for
  // the ring by name.
  const std::vector<Engine> refusals = {{"setup refused", nullptr, "setup refused"},
                                        {"enter refused", "ring", "enter refused"}};
#ifndef NBIO_BENCH_HAVE_LIBUV
  std::printf("note: built without libuv (pkg-config libuv not found): cases 2 and 5 have no libuv peer\n");
#endif

  Results results;
  // A fixed seed repeats the same job orders from run to run; keeping the generator outside the
  // loop gives each round a new one.
  std::mt19937 shuffle(20240601u);
  int failures = 0;
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<std::pair<const Case *, Engine>> jobs;
    for (int number : o.cases) {
      const Case *c = find_case(number);
      if (round >= c->most_rounds) continue;
      // With rings and the default options, rounds 1 to 3 hold 6 * 3 + 2 = 20 jobs each. Case 3
      // then reaches its limit, leaving 15 in rounds 4 and 5, so 90 in all.
      for (const Engine &e : engines) jobs.push_back({c, e});
      if (c->refusals)
        for (const Engine &e : refusals) jobs.push_back({c, e});
    }
    std::shuffle(jobs.begin(), jobs.end(), shuffle);
    for (const auto &[c, e] : jobs) {
      const int64_t start = now_ns();
      const ChildRun run = spawn(self, *c, e, scratch, round, o.smoke);
      // Added whatever the status, so figures printed before a failure are kept.
      results.add_lines(c->number, e.label, round, run.out);
      std::fprintf(stderr, "round %d, case %d, %s: %.1f s%s\n", round + 1, c->number, e.label.c_str(),
                   ms_since(start) / 1000, run.status == 0 ? "" : " FAILED");
      if (run.status != 0) {
        std::printf("FAILED: round %d, case %d on %s: exit status %d\n", round + 1, c->number, e.label.c_str(),
                    run.status);
        ++failures;
      }
    }
  }
  remove_tree(scratch);
  const double load_at_end = load_average();
  results.add_run_figure("load average 1 min at start", load_at_start);
  results.add_run_figure("load average 1 min at end", load_at_end);
  // Engines run in processes of their own, so they are compared round by
  // round: a speed ratio is ring time over workers time.
  results.add_ratio(5, "nbio ms", "ring", "workers", "workers vs ring", "workers speed / ring");
  // Here workers comes first, so above 1 means workers is slower.
  results.add_ratio(6, "idle iterate p50 ns", "workers", "ring", "workers vs ring", "idle p50 workers / ring");
  results.add_ratio(6, "running iterate p50 ns", "workers", "ring", "workers vs ring", "running p50 workers / ring");

  std::map<int, std::string> titles;
  for (const Case &c : cases) titles[c.number] = c.title;
  std::fputs(results.tables(titles).c_str(), stdout);
  std::string targets_csv;
  // This call also fills targets_csv, so it must precede the writing of the files and follow
  // add_ratio, whose row it judges.
  std::printf("\n### Targets (medians)\n%s", results.targets(target_list(), targets_csv).c_str());
  std::printf(
      "\n7. Step p99 and saves against a write(2) loop are the stream figures of nbio_bench (bench/main.cpp), "
      "not repeated here.\n");
  const bool written = write_text(o.csv + "/engine_results.csv", results.raw_csv()) &&
                       write_text(o.csv + "/engine_summary.csv", results.summary_csv()) &&
                       write_text(o.csv + "/engine_targets.csv", targets_csv);
  if (!written) std::fprintf(stderr, "could not write the CSV files into %s\n", o.csv.c_str());
  std::printf("load average (1 min): %.2f at the start, %.2f at the end\n", load_at_start, load_at_end);
  std::printf("%d failed run(s)\n", failures);
  // A missed target shows in the table but does not change the exit status; only failed runs and
  // unwritten files do.
  return failures == 0 && written ? 0 : 1;
}
