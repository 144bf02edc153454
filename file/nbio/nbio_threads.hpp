// SPDX-License-Identifier: MIT
// The few thread calls the worker engine needs, on POSIX threads or the
// Windows API, so that a C program links the library with the C toolchain
// alone (std::thread and std::mutex would pull in the C++ runtime).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#endif

#include <cstdint>
#include <cstdlib>

namespace nbio_detail {


#ifdef _WIN32

struct lock {
  SRWLOCK l = SRWLOCK_INIT;
};
struct condition {
  CONDITION_VARIABLE c = CONDITION_VARIABLE_INIT;
};
inline void acquire(lock &l) { AcquireSRWLockExclusive(&l.l); }
inline bool try_acquire(lock &l) { return TryAcquireSRWLockExclusive(&l.l) != 0; }
inline void release(lock &l) { ReleaseSRWLockExclusive(&l.l); }
inline void wait(condition &c, lock &l) { SleepConditionVariableSRW(&c.c, &l.l, INFINITE, 0); }
inline void wake_one(condition &c) { WakeConditionVariable(&c.c); }
inline void wake_all(condition &c) { WakeAllConditionVariable(&c.c); }

// A condition for waits with a deadline, on a clock that no change of the
// wall clock moves; deadlines are milliseconds of now_ms().
struct timed_condition {
  CONDITION_VARIABLE c;
};
inline bool make(timed_condition &t) {
  InitializeConditionVariable(&t.c);
  return true;
}
inline void unmake(timed_condition &) {}
inline void wake_all(timed_condition &t) { WakeAllConditionVariable(&t.c); }
inline uint64_t now_ms() { return GetTickCount64(); }
inline uint64_t now_us() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<uint64_t>(count.QuadPart / frequency.QuadPart * 1000000 +
                               count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
}
inline void wait(timed_condition &t, lock &l) { SleepConditionVariableSRW(&t.c, &l.l, INFINITE, 0); }
inline void wait_until(timed_condition &t, lock &l, uint64_t deadline) {
  const uint64_t now = now_ms();
  if (deadline <= now) return;
  const uint64_t left = deadline - now;
  SleepConditionVariableSRW(&t.c, &l.l, left < INFINITE ? static_cast<DWORD>(left) : INFINITE - 1, 0);
}

// Starts `body` on a thread of its own that nobody joins; false when the
// system refuses one. `away` is the POSIX version's alone.
template <void (*body)(), bool away = false>
bool start_thread() {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void *) -> DWORD {
        body();
        return 0;
      },
      nullptr, 0, nullptr);
  if (!thread) return false;
  CloseHandle(thread);
  return true;
}

#else

// Held for microseconds, by the caller and by every worker in turn: one that
// finds it taken spins a little before it sleeps, where glibc can, since a
// sleeper costs the thread that releases the lock a wake-up (with 64 small
// opens in flight on the workers, a fifth of the caller's time went there).
struct lock {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
#endif
};
struct condition {
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
};
inline void acquire(lock &l) { pthread_mutex_lock(&l.m); }
inline bool try_acquire(lock &l) { return pthread_mutex_trylock(&l.m) == 0; }
inline void release(lock &l) { pthread_mutex_unlock(&l.m); }
inline void wait(condition &c, lock &l) { pthread_cond_wait(&c.c, &l.m); }
inline void wake_one(condition &c) { pthread_cond_signal(&c.c); }
inline void wake_all(condition &c) { pthread_cond_broadcast(&c.c); }
// Waits on `c` for at most about `us` microseconds, by the wall clock the
// condition keeps: a change of it can stretch one wait, which only suits a
// poll that nothing the caller awaits depends on.
inline void wait_briefly(condition &c, lock &l, long us) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += us * 1000L;
  if (until.tv_nsec >= 1000000000L) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&c.c, &l.m, &until);
}

// A condition for waits with a deadline, on a clock that no change of the
// wall clock moves (macOS has no such clock for conditions); deadlines are
// milliseconds of now_ms().
#ifdef __APPLE__
constexpr clockid_t deadline_clock = CLOCK_REALTIME;
#else
constexpr clockid_t deadline_clock = CLOCK_MONOTONIC;
#endif
struct timed_condition {
  pthread_cond_t c;
};
inline bool make(timed_condition &t) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
#ifndef __APPLE__
  pthread_condattr_setclock(&attr, deadline_clock);
#endif
  const bool made = pthread_cond_init(&t.c, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return made;
}
inline void unmake(timed_condition &t) { pthread_cond_destroy(&t.c); }
inline void wake_all(timed_condition &t) { pthread_cond_broadcast(&t.c); }
inline uint64_t now_ms() {
  timespec now;
  clock_gettime(deadline_clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
inline uint64_t now_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
inline void wait(timed_condition &t, lock &l) { pthread_cond_wait(&t.c, &l.m); }
inline void wait_until(timed_condition &t, lock &l, uint64_t deadline) {
  const timespec until{static_cast<time_t>(deadline / 1000u), static_cast<long>(deadline % 1000u) * 1000000L};
  pthread_cond_timedwait(&t.c, &l.m, &until);
}

#ifdef __linux__
// A thread started from a caller that then polls in a tight loop can wait
// a time slice on the caller's core before it first runs: 1.4-2 ms for
// the ring's thread, which the process's first load then waited for. It
// starts on the process's other cores instead, and takes every core back
// once it runs. Gives the cores to take back (malloc'd), or null where
// there is no other core or the system will not say.
inline cpu_set_t *start_away_from_caller(pthread_attr_t *attr) {
  cpu_set_t allowed;
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return nullptr;
  cpu_set_t elsewhere = allowed;
  CPU_CLR(here, &elsewhere);
  if (CPU_COUNT(&elsewhere) == 0) return nullptr;
  auto *back = static_cast<cpu_set_t *>(std::malloc(sizeof allowed));
  if (!back) return nullptr;
  *back = allowed;
  if (pthread_attr_setaffinity_np(attr, sizeof elsewhere, &elsewhere) != 0) {
    std::free(back);
    return nullptr;
  }
  return back;
}

inline void take_cores_back(void *cores) {
  if (!cores) return;
  sched_setaffinity(0, sizeof(cpu_set_t), static_cast<cpu_set_t *>(cores));
  std::free(cores);
}
#else
inline void *start_away_from_caller(pthread_attr_t *) { return nullptr; }
inline void take_cores_back(void *) {}
#endif

// Starts `body` on a detached thread that blocks every signal, so that no
// signal meant for the program's own threads lands on it, and none makes
// its system calls fail; false when the system refuses one.
// With `away` it starts off the starter's core, for 10-15 us more of the
// starter's time.
template <void (*body)(), bool away = false>
bool start_thread() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The workers make system calls and nothing else: a small stack will do.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    void *cores = away ? start_away_from_caller(&attr) : nullptr;
    pthread_t thread;
    started = pthread_create(
                  &thread, &attr,
                  [](void *cores_back) -> void * {
                    take_cores_back(cores_back);
                    body();
                    return nullptr;
                  },
                  cores) == 0;
    if (!started) std::free(cores);
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

#endif

// Tells the core that this thread polls, so that a sibling hyperthread
// gets the cycles.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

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
