#include "crash_series.hpp"

#include <nbio/nbio.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <vector>

namespace nbio_test {

namespace {

using Bytes = std::vector<unsigned char>;

const size_t sizes[] = {0, 1, 4095, 65536, 65537, 200000, 1 << 20, (3 << 20) + 12345};
constexpr int setup_mark = 0;
constexpr int done_mark = 1 << 30;

// Random bytes, eight at a time (splitmix64): the series compares megabytes
// per run and should spend its time in the saves.
Bytes content_of(size_t len, uint64_t seed) {
  Bytes bytes(len);
  for (size_t i = 0; i < len; i += 8) {
    uint64_t z = (seed += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    std::memcpy(bytes.data() + i, &z, std::min<size_t>(8, len - i));
  }
  return bytes;
}

bool write_all(const std::string &path, const Bytes &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  return close(fd) == 0 && done == bytes.size();
}

bool read_all(const std::string &path, Bytes *bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  unsigned char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  close(fd);
  return got == 0;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

int data_calls(size_t len) { return len == 0 ? 1 : static_cast<int>((len + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE); }

// The child: saves `content` over `target`, raising `mark` before each call.
[[noreturn]] void save_and_exit(const std::string &target, const Bytes &content, std::atomic<int> *mark,
                                unsigned flags) {
  nbio_t *h = nbio_open(target.c_str(), NBIO_MODE_WRITE_ATOMIC | flags);
  if (!h) _exit(2);
  nbio_resize(h, content.size());
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  nbio_begin_write(h);
  do mark->fetch_add(1);
  while (!nbio_iterate(h));
  const int error = nbio_get_error(h);
  nbio_free(h);
  mark->store(done_mark);
  _exit(error == 0 ? 0 : 3);
}

void pause_us(long us) {
  timespec t{us / 1000000, (us % 1000000) * 1000};
  nanosleep(&t, nullptr);
}

// Waits until the child starts call `call` (or ends), then `extra_us` more.
// The wait spins: a sleep would overshoot the short commit steps.
void wait_for(pid_t pid, const std::atomic<int> &mark, int call, long extra_us) {
  for (unsigned spins = 1; mark.load() < call; ++spins) {
    if (spins % 4096 != 0) continue;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return;
  }
  if (extra_us > 0) pause_us(extra_us);
}

void note_failure(CrashTally *tally, const std::string &what) {
  if (tally->failures++ == 0) tally->first_failure = what;
}

}  // namespace

CrashTally run_crash_series(const std::string &dir, uint32_t seed, int runs, unsigned flags) {
  // An async save's commit calls run on the ring and may take several
  // steps each: the rename is done at some step after its own began.
  const bool async = (flags & NBIO_ASYNC) != 0;
  CrashTally tally;
  void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    note_failure(&tally, "no shared memory");
    return tally;
  }
  auto *mark = new (shared) std::atomic<int>(0);
  std::mt19937 rng(seed);
  const std::string target = dir + "/f";

  for (int run = 0; run < runs; ++run) {
    const size_t old_len = sizes[rng() % std::size(sizes)];
    size_t new_len = sizes[rng() % std::size(sizes)];
    if (old_len == 0 && new_len == 0) new_len = 1;
    const Bytes old_content = content_of(old_len, rng());
    Bytes new_content = content_of(new_len, rng());
    if (new_content == old_content) new_content[0] ^= 0xff;  // two single bytes can match
    const int data = data_calls(new_len);
    // Two kills in three aim at the four commit steps, which are few but
    // where the order of sync and rename matters.
    const int kill_call = rng() % 3 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(data + 1))
                                         : data + 1 + static_cast<int>(rng() % 4);
    // Half the kills come as the call starts, half up to 0.4 ms into it.
    const long extra_us = rng() % 2 == 0 ? 0 : static_cast<long>(rng() % 400);
    std::ostringstream where;
    where << "run " << run << " (" << old_len << " -> " << new_len << " bytes, kill at call " << kill_call << " + "
          << extra_us << " us)";

    if (!write_all(target, old_content)) {
      note_failure(&tally, where.str() + ": cannot write the old content");
      break;
    }
    mark->store(setup_mark);
    const pid_t pid = fork();
    if (pid == 0) save_and_exit(target, new_content, mark, flags);
    if (pid < 0) {
      note_failure(&tally, "fork failed");
      break;
    }
    wait_for(pid, *mark, kill_call, extra_us);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const int reached = mark->load();
    ++tally.runs;

    Bytes held;
    const bool readable = read_all(target, &held);
    const bool is_old = readable && held == old_content;
    const bool is_new = readable && held == new_content;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++tally.killed;
      if (reached == setup_mark)
        ++tally.killed_in_setup;
      else if (reached <= data)
        ++tally.killed_in_data;
      else if (reached < done_mark)
        ++tally.killed_in_commit[std::min(reached - data - 1, 3)];
      if (is_old) ++tally.held_old;
      if (is_new) ++tally.held_new;
      if (!is_old && !is_new) note_failure(&tally, where.str() + ": the target holds neither content");
      // The rename is call data + 3: a kill before it starts keeps the old
      // file; one after it has returned shows the new.
      if (reached < data + 3 && !is_old) note_failure(&tally, where.str() + ": replaced before the rename step");
      if (!async && reached > data + 3 && !is_new) note_failure(&tally, where.str() + ": the finished rename is lost");
    } else {
      ++tally.finished;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !is_new)
        note_failure(&tally, where.str() + ": a save that ran to its end did not leave the new content");
    }

    // Temporary files stay for the next save to remove: each child's open
    // removes those its dead predecessors left.
    bool left = false;
    for (const std::string &name : names_in(dir)) {
      if (name == "f") continue;
      left = true;
      if (name.rfind(".f.", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0)
        note_failure(&tally, where.str() + ": unexpected file " + name);
    }
    if (left) {
      ++tally.temp_left;
      // An async predecessor's file may still have been locked by its ring
      // when this save swept: it is the next save's to remove.
      if (!WIFSIGNALED(status) && !async)
        note_failure(&tally, where.str() + ": a finished save left a temporary file");
    }
  }

  // A killed async save's ring is torn down by the kernel after the process
  // is gone, and holds the temporary file (and its lock) until then: the
  // sweep leaves a file that is still locked, so it waits that long.
  if (async) pause_us(200000);
  if (nbio_t *h = nbio_open(target.c_str(), NBIO_MODE_WRITE_ATOMIC)) {
    nbio_begin_write(h);
    while (!nbio_iterate(h)) {
    }
    if (nbio_get_error(h) != 0) note_failure(&tally, "the save after the kills failed");
    nbio_free(h);
  } else {
    note_failure(&tally, "the save after the kills could not open");
  }
  for (const std::string &name : names_in(dir))
    if (name != "f") ++tally.temp_after_last_save;
  if (tally.temp_after_last_save > 0)
    note_failure(&tally, std::to_string(tally.temp_after_last_save) + " temporary files remain after one more save");
  mark->~atomic();
  munmap(shared, sizeof(std::atomic<int>));
  return tally;
}

std::string describe(const CrashTally &t) {
  std::ostringstream out;
  out << "runs " << t.runs << ": " << t.killed << " killed, " << t.finished << " finished before the kill\n"
      << "kills landed: " << t.killed_in_setup << " before the first step, " << t.killed_in_data << " in data steps, "
      << t.killed_in_commit[0] << " in flush, " << t.killed_in_commit[1] << " in sync, " << t.killed_in_commit[2]
      << " in rename, " << t.killed_in_commit[3] << " in directory sync\n"
      << "after a kill the target held the old content " << t.held_old << " times, the new " << t.held_new << " times; "
      << t.temp_left << " kills left a temporary file, " << t.temp_after_last_save
      << " remained after one more save\n"
      << "failures: " << t.failures;
  if (t.failures > 0) out << " (first: " << t.first_failure << ")";
  out << "\n";
  return out.str();
}

}  // namespace nbio_test
