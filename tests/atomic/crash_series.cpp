#include "crash_series.hpp"

#include <nbio/nbio.h>

#ifdef _WIN32
#include "job_process.hpp"
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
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
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool read_all(const std::string &path, Bytes *bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  bytes->resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  return !in.fail();
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  return names;
}

int data_calls(size_t len) { return len == 0 ? 1 : static_cast<int>((len + NBIO_STEP_SIZE - 1) / NBIO_STEP_SIZE); }

// What a child saves: random bytes from a seed, which a child on Windows,
// started afresh, makes again for itself.
struct Content {
  size_t len;
  uint64_t seed;
  bool flipped;  // the first byte inverted, so the new content differs from the old
  Bytes bytes() const {
    Bytes b = content_of(len, seed);
    if (flipped) b[0] ^= 0xff;
    return b;
  }
};

// The child's save: raises `mark` before each call; 0 once saved, 2 when
// the open failed, 3 when the save did.
int save(const std::string &target, const Bytes &content, std::atomic<int> *mark, unsigned flags) {
  nbio_t *h = nbio_open(target.c_str(), NBIO_MODE_WRITE_ATOMIC | flags);
  if (!h) return 2;
  nbio_resize(h, content.size());
  if (!content.empty()) std::memcpy(nbio_get_ptr(h, nullptr), content.data(), content.size());
  nbio_begin_write(h);
  do mark->fetch_add(1);
  while (!nbio_iterate(h));
  const int error = nbio_get_error(h);
  nbio_free(h);
  mark->store(done_mark);
  return error == 0 ? 0 : 3;
}

// A spin: a sleep would overshoot the short commit steps (and on Windows
// lasts a whole timer tick).
void spin_us(long us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

#ifdef _WIN32

// Exit code of a child this process ended.
constexpr UINT killed_code = 0xdead;

std::string mapping_name() { return "Local\\nbio-crash-" + std::to_string(GetCurrentProcessId()); }

// The saving child, started afresh as this program: it finds the mark
// through the mapping's name.
int save_job(const std::vector<std::string> &args) {
  if (args.size() != 6) return 4;
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, args[5].c_str());
  void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(std::atomic<int>)) : nullptr;
  if (!view) return 5;
  const Content content{std::stoull(args[2]), std::stoull(args[3]), args[4] == "1"};
  return save(args[0], content.bytes(), static_cast<std::atomic<int> *>(view), static_cast<unsigned>(std::stoul(args[1])));
}

const JobEntry save_entry("crash-save", save_job);

// One child at a time saving over the target, with the mark it raises in
// memory shared with this process; killed with TerminateProcess.
class Saver {
 public:
  Saver() {
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(std::atomic<int>),
                                  mapping_name().c_str());
    void *view = mapping_ ? MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(std::atomic<int>)) : nullptr;
    if (view) mark_ = new (view) std::atomic<int>(0);
  }
  ~Saver() {
    if (mark_) {
      mark_->~atomic();
      UnmapViewOfFile(mark_);
    }
    if (mapping_) CloseHandle(mapping_);
  }
  std::atomic<int> *mark() const { return mark_; }
  bool start(const std::string &target, const Content &content, const Bytes &, unsigned flags) {
    StartOutcome outcome;
    process_ = start_job("crash-save",
                         {target, std::to_string(flags), std::to_string(content.len), std::to_string(content.seed),
                          content.flipped ? "1" : "0", mapping_name()},
                         false, &outcome);
    if (!process_)
      why_ = "CreateProcessW failed with error " + std::to_string(GetLastError()) + " at try " +
             std::to_string(outcome.tries) + " of " + std::to_string(StartPolicy{}.tries);
    return process_ != nullptr;
  }
  const std::string &why_not_started() const { return why_; }
  bool ended() const { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // Kills the child unless it ended first; true when the kill ended it.
  // `*saved` says a child that ended by itself finished its save.
  bool kill_and_reap(bool *saved) {
    TerminateProcess(process_, killed_code);
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    *saved = code == 0;
    return code == killed_code;
  }

 private:
  HANDLE mapping_ = nullptr;
  HANDLE process_ = nullptr;
  std::atomic<int> *mark_ = nullptr;
  std::string why_;
};

#else

class Saver {
 public:
  Saver() {
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) mark_ = new (shared) std::atomic<int>(0);
  }
  ~Saver() {
    if (!mark_) return;
    mark_->~atomic();
    munmap(mark_, sizeof(std::atomic<int>));
  }
  std::atomic<int> *mark() const { return mark_; }
  bool start(const std::string &target, const Content &, const Bytes &bytes, unsigned flags) {
    pid_ = fork();
    if (pid_ == 0) _exit(save(target, bytes, mark_, flags));
    if (pid_ < 0) why_ = "fork failed: errno " + std::to_string(errno);
    return pid_ > 0;
  }
  const std::string &why_not_started() const { return why_; }
  bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  }
  bool kill_and_reap(bool *saved) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    *saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  std::atomic<int> *mark_ = nullptr;
  std::string why_;
};

#endif

// Waits until the child starts call `call` (or ends), then `extra_us` more.
void wait_for(const Saver &saver, int call, long extra_us) {
  for (unsigned spins = 1; saver.mark()->load() < call; ++spins)
    if (spins % 4096 == 0 && saver.ended()) return;
  if (extra_us > 0) spin_us(extra_us);
}

void note_failure(CrashTally *tally, const std::string &what) {
  if (tally->failures++ == 0) tally->first_failure = what;
}

}  // namespace

CrashTally run_crash_series(const std::string &dir, uint32_t seed, int runs, unsigned flags) {
  // An async save's commit calls run on the engine, one after another, over
  // as many steps as they take: the rename is done at some step after they
  // began.
  const bool async = (flags & NBIO_ASYNC) != 0;
  CrashTally tally;
  Saver saver;
  std::atomic<int> *mark = saver.mark();
  if (!mark) {
    note_failure(&tally, "no shared memory");
    return tally;
  }
  std::mt19937 rng(seed);
  const std::string target = dir + "/f";

  for (int run = 0; run < runs; ++run) {
    const size_t old_len = sizes[rng() % std::size(sizes)];
    size_t new_len = sizes[rng() % std::size(sizes)];
    if (old_len == 0 && new_len == 0) new_len = 1;
    const Bytes old_content = content_of(old_len, rng());
    Content new_spec{new_len, rng(), false};
    Bytes new_content = new_spec.bytes();
    if (new_content == old_content) {  // two single bytes can match
      new_spec.flipped = true;
      new_content[0] ^= 0xff;
    }
    const int data = data_calls(new_len);
    // Two kills in three aim at the four commit steps, which are few but
    // where the order of sync and rename matters.
    const int kill_call = rng() % 3 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(data + 1))
                                         : data + 1 + static_cast<int>(rng() % 4);
    // Half the kills come as the call starts, half up to 0.4 ms into it.
    const long extra_us = rng() % 2 == 0 ? 0 : static_cast<long>(rng() % 400);
    std::ostringstream where;
    where << "seed " << seed << ", run " << run << " (" << old_len << " -> " << new_len << " bytes, kill at call " << kill_call << " + "
          << extra_us << " us)";

    if (!write_all(target, old_content)) {
      note_failure(&tally, where.str() + ": cannot write the old content");
      break;
    }
    mark->store(setup_mark);
    if (!saver.start(target, new_spec, new_content, flags)) {
      note_failure(&tally, where.str() + ": " + saver.why_not_started());
      break;
    }
    wait_for(saver, kill_call, extra_us);
    bool saved = false;
    const bool killed = saver.kill_and_reap(&saved);
    const int reached = mark->load();
    ++tally.runs;

    Bytes held;
    const bool readable = read_all(target, &held);
    const bool is_old = readable && held == old_content;
    const bool is_new = readable && held == new_content;
    if (killed) {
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
      if (!saved || !is_new)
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
      if (!killed && !async)
        note_failure(&tally, where.str() + ": a finished save left a temporary file");
    }
  }

  // A killed async save's ring is torn down by the kernel after the process
  // is gone, and holds the temporary file (and its lock) until then: the
  // sweep leaves a file that is still locked, so it waits that long.
  if (async) std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  return tally;
}

std::string describe(const CrashTally &t) {
  std::ostringstream out;
  out << "runs " << t.runs << ": " << t.killed << " killed, " << t.finished << " finished before the kill\n"
      << "kills landed: " << t.killed_in_setup << " before the first step, " << t.killed_in_data << " in data, "
      << t.killed_in_commit[0] << " in writeback, " << t.killed_in_commit[1] << " in file sync, "
      << t.killed_in_commit[2] << " in rename, " << t.killed_in_commit[3] << " in directory sync\n"
      << "after a kill the target held the old content " << t.held_old << " times, the new " << t.held_new << " times; "
      << t.temp_left << " kills left a temporary file, " << t.temp_after_last_save
      << " remained after one more save\n"
      << "failures: " << t.failures;
  if (t.failures > 0) out << " (first: " << t.first_failure << ")";
  out << "\n";
  return out.str();
}

}  // namespace nbio_test
