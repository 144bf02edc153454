// SPDX-License-Identifier: MIT
// Which engine serves the handles opened with NBIO_ASYNC. The environment
// variable NBIO_ENGINE ("ring", "workers" or "streams") picks one, for tests
// and for a program that meets a misbehaving kernel; NBIO_NO_URING set to
// anything but 0 rules the ring out. Both are read at a process's first
// asynchronous open (again in a child of fork(), which may have changed
// them), so a choice holds for every handle of the process.

#include "nbio_handle.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

enum engine_choice : int { UNREAD, RING, WORKERS, STREAMS };

std::atomic<int> choice{UNREAD};

bool set(const char *name) {
  const char *value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0;
}

engine_choice read_choice() {
  const char *named = std::getenv("NBIO_ENGINE");
  if (named && std::strcmp(named, "streams") == 0) return STREAMS;
  if (named && std::strcmp(named, "workers") == 0) return WORKERS;
  return set("NBIO_NO_URING") ? WORKERS : RING;
}

// Counts the forks this process descends from. Every state an engine keeps
// for a handle records the generation it was made in, so a child of fork()
// tells its copy of a parent's request by this one rule, on every engine.
std::atomic<unsigned> generation{0};

#ifndef _WIN32
void in_child() {
  choice.store(UNREAD, std::memory_order_relaxed);
  generation.fetch_add(1, std::memory_order_relaxed);
}

void watch_forks() { pthread_atfork(nullptr, nullptr, in_child); }
#endif

// Threads that race here read the same environment and store the same
// answer.
engine_choice chosen() {
  nbio_watch_forks();
  int known = choice.load(std::memory_order_relaxed);
  if (known == UNREAD) {
    known = read_choice();
    choice.store(known, std::memory_order_relaxed);
  }
  return static_cast<engine_choice>(known);
}

}  // namespace

extern "C" void nbio_watch_forks(void) {
#ifndef _WIN32
  static pthread_once_t watching = PTHREAD_ONCE_INIT;
  pthread_once(&watching, watch_forks);
#endif
}

extern "C" unsigned nbio_fork_generation(void) { return generation.load(std::memory_order_relaxed); }

extern "C" void nbio_engine_attach(nbio_t *handle) {
  const engine_choice engine = chosen();
  if (engine == STREAMS) return;
#ifdef NBIO_HAVE_URING
  // The ring hands the workers what it does not take (mode 6's temporary
  // files, a refused ring's transfers); their threads start when it does.
  if (engine == RING && nbio_uring_attach(handle)) return;
#endif
  nbio_workers_attach(handle);
}
