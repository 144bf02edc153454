// The two ways a job can reach a thread on Windows, behind one interface:
// eight threads of the program's own woken through a condition variable,
// as the worker engine's are, and the system's thread pool
// (SubmitThreadpoolWork), either the process's default pool or a private
// one held at eight threads.
#pragma once

#include <windows.h>

#include <atomic>
#include <vector>

namespace pool_bench {

struct Job;

// Where finished jobs are filed for a caller that waits for any of them.
class Finished {
 public:
  void file(Job *job) {
    AcquireSRWLockExclusive(&lock_);
    jobs_.push_back(job);
    ReleaseSRWLockExclusive(&lock_);
    WakeConditionVariable(&more_);
  }
  // Waits until at least one job is filed and hands out all that are.
  void take(std::vector<Job *> *into) {
    into->clear();
    AcquireSRWLockExclusive(&lock_);
    while (jobs_.empty()) SleepConditionVariableSRW(&more_, &lock_, INFINITE, 0);
    into->swap(jobs_);
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE more_ = CONDITION_VARIABLE_INIT;
  std::vector<Job *> jobs_;
};

struct Job {
  // No file: an empty job. Otherwise a positional read, as the engine's.
  HANDLE file = nullptr;
  char *into = nullptr;
  DWORD len = 0;
  unsigned long long offset = 0;
  DWORD got = 0;
  Finished *finished = nullptr;  // null: the caller watches `done`
  std::atomic<bool> done{false};
  Job *next = nullptr;
  PTP_WORK work = nullptr;  // the system pool's, made once per job

  void run() {
    if (file) {
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(offset);
      where.OffsetHigh = static_cast<DWORD>(offset >> 32);
      if (!ReadFile(file, into, len, &got, &where)) got = 0;
    }
    if (finished) finished->file(this);
    else done.store(true, std::memory_order_release);
  }
};

class Pool {
 public:
  virtual ~Pool() = default;
  virtual const char *name() const = 0;
  // Readies `job` to be handed out any number of times.
  virtual bool prepare(Job &job) = 0;
  virtual void hand_out(Job &job) = 0;
  // Undoes prepare; every job handed out has finished.
  virtual void forget(Job &job) = 0;
};

// Eight threads that wait on one condition variable for a queue of jobs;
// a job is queued and one thread woken under the lock, as the engine does.
class OwnThreads final : public Pool {
 public:
  explicit OwnThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      HANDLE thread = CreateThread(nullptr, 0, serve, this, 0, nullptr);
      if (thread) threads_.push_back(thread);
    }
  }
  ~OwnThreads() override {
    AcquireSRWLockExclusive(&lock_);
    stopping_ = true;
    WakeAllConditionVariable(&work_);
    ReleaseSRWLockExclusive(&lock_);
    for (HANDLE thread : threads_) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }
  bool started(unsigned count) const { return threads_.size() == count; }
  const char *name() const override { return "own 8 threads"; }
  bool prepare(Job &) override { return true; }
  void hand_out(Job &job) override {
    job.next = nullptr;
    AcquireSRWLockExclusive(&lock_);
    if (tail_) tail_->next = &job;
    else head_ = &job;
    tail_ = &job;
    WakeConditionVariable(&work_);
    ReleaseSRWLockExclusive(&lock_);
  }
  void forget(Job &) override {}

 private:
  static DWORD WINAPI serve(void *self) {
    auto &pool = *static_cast<OwnThreads *>(self);
    AcquireSRWLockExclusive(&pool.lock_);
    for (;;) {
      while (!pool.head_ && !pool.stopping_) SleepConditionVariableSRW(&pool.work_, &pool.lock_, INFINITE, 0);
      if (!pool.head_) break;
      Job *job = pool.head_;
      pool.head_ = job->next;
      if (!pool.head_) pool.tail_ = nullptr;
      ReleaseSRWLockExclusive(&pool.lock_);
      job->run();
      AcquireSRWLockExclusive(&pool.lock_);
    }
    ReleaseSRWLockExclusive(&pool.lock_);
    return 0;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE work_ = CONDITION_VARIABLE_INIT;
  Job *head_ = nullptr;
  Job *tail_ = nullptr;
  bool stopping_ = false;
  std::vector<HANDLE> threads_;
};

// The system's pool: a work object per job, made ahead, so that handing a
// job out is SubmitThreadpoolWork alone. With `threads` 0 the process's
// default pool; otherwise a private pool held at that many threads.
class SystemPool final : public Pool {
 public:
  explicit SystemPool(unsigned threads) : name_(threads ? "system pool, 8 threads" : "system default pool") {
    InitializeThreadpoolEnvironment(&environment_);
    if (threads) {
      pool_ = CreateThreadpool(nullptr);
      if (!pool_) return;
      SetThreadpoolThreadMaximum(pool_, threads);
      if (!SetThreadpoolThreadMinimum(pool_, threads)) return;
      SetThreadpoolCallbackPool(&environment_, pool_);
    }
    usable_ = true;
  }
  ~SystemPool() override {
    if (pool_) CloseThreadpool(pool_);
    DestroyThreadpoolEnvironment(&environment_);
  }
  bool usable() const { return usable_; }
  const char *name() const override { return name_; }
  bool prepare(Job &job) override {
    job.work = CreateThreadpoolWork(run, &job, &environment_);
    return job.work != nullptr;
  }
  void hand_out(Job &job) override { SubmitThreadpoolWork(job.work); }
  void forget(Job &job) override {
    WaitForThreadpoolWorkCallbacks(job.work, FALSE);
    CloseThreadpoolWork(job.work);
    job.work = nullptr;
  }

 private:
  static void CALLBACK run(PTP_CALLBACK_INSTANCE, void *job, PTP_WORK) { static_cast<Job *>(job)->run(); }

  const char *name_;
  TP_CALLBACK_ENVIRON environment_;
  PTP_POOL pool_ = nullptr;
  bool usable_ = false;
};

}  // namespace pool_bench
