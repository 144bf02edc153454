// Starting a child process again when the system failed for a moment.
// Under load, Wine's CreateProcessW now and then fails with
// ERROR_INTERNAL_ERROR and starts the same child when called again; only
// that error is retried, so any other still fails the test at its first
// sight. Free of <windows.h>, so that the rule is tested on every system.
#pragma once

#include <chrono>
#include <thread>

namespace nbio_test {

// ERROR_INTERNAL_ERROR, the one error a start retries.
constexpr unsigned long start_error_internal = 1359;

struct StartPolicy {
  int tries = 5;
  // Doubled after each failed try: 25 + 50 + 100 + 200 ms at most in all.
  std::chrono::milliseconds first_pause{25};
};

struct StartOutcome {
  unsigned long error = 0;  // 0 once started, else the last try's error
  int tries = 0;
};

// Calls `start_once` (0 when the child started, else the system's error)
// until the child starts, a try fails with an error other than
// start_error_internal, or `policy.tries` tries have failed. A template,
// not a std::function: Wine 8's CreateProcessW, called through one with a
// program named by a Unix path, read a wild pointer and crashed the suite
// every time, while the same call made inline starts the child.
template <class StartOnce>
StartOutcome start_retrying(StartOnce &&start_once, StartPolicy policy = {}) {
  StartOutcome outcome;
  std::chrono::milliseconds pause = policy.first_pause;
  for (;;) {
    ++outcome.tries;
    outcome.error = start_once();
    if (outcome.error != start_error_internal || outcome.tries >= policy.tries) return outcome;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace nbio_test
