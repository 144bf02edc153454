// SPDX-License-Identifier: MIT
// The few thread calls the worker engine needs, on POSIX threads or the
// Windows API, so that a C program links the library with the C toolchain
// alone (std::thread and std::mutex would pull in the C++ runtime).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace nbio_detail {

// What each worker thread runs, for as long as the process lives.
void run_worker();

#ifdef _WIN32

struct lock {
  SRWLOCK l = SRWLOCK_INIT;
};
struct condition {
  CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
};
inline void acquire(lock &l) { AcquireSRWLockExclusive(&l.l); }
inline void release(lock &l) { ReleaseSRWLockExclusive(&l.l); }
inline void wait(condition &c, lock &l) { SleepConditionVariableSRW(&c.c, &l.l, INFINITE, 0); }
inline void wait_at_most(condition &c, lock &l, unsigned ms) { SleepConditionVariableSRW(&c.c, &l.l, ms, 0); }
inline void wake_one(condition &c) { WakeConditionVariable(&c.c); }
inline void wake_all(condition &c) { WakeAllConditionVariable(&c.c); }

// Starts a worker on a thread of its own that nobody joins; false when the
// system refuses one.
inline bool start_worker() {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void *) -> DWORD {
        run_worker();
        return 0;
      },
      nullptr, 0, nullptr);
  if (!thread) return false;
  CloseHandle(thread);
  return true;
}

#else

struct lock {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
};
struct condition {
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
};
inline void acquire(lock &l) { pthread_mutex_lock(&l.m); }
inline void release(lock &l) { pthread_mutex_unlock(&l.m); }
inline void wait(condition &c, lock &l) { pthread_cond_wait(&c.c, &l.m); }
inline void wait_at_most(condition &c, lock &l, unsigned ms) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&c.c, &l.m, &until);
}
inline void wake_one(condition &c) { pthread_cond_signal(&c.c); }
inline void wake_all(condition &c) { pthread_cond_broadcast(&c.c); }

// Starts a worker on a detached thread that blocks every signal, so that no
// signal meant for the program's own threads lands on it; false when the
// system refuses one.
inline bool start_worker() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The workers make system calls and nothing else: a small stack will do.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    started = pthread_create(
                  &thread, &attr,
                  [](void *) -> void * {
                    run_worker();
                    return nullptr;
                  },
                  nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

#endif

// Holds a lock for as long as it lives.
class locked {
 public:
  explicit locked(lock &l) : l_(l) { acquire(l_); }
  ~locked() { release(l_); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;

 private:
  lock &l_;
};

}  // namespace nbio_detail
