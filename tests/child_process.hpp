// Running code in a child process with its standard output captured, and
// running programs. Kept free of GoogleTest so the model driver and its fuzz
// target can use it too.
#pragma once

#include <csignal>
#include <string>

namespace nbio_test {

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;
  std::string out;

  // Whether the child died by abort(): SIGABRT on POSIX; on Windows the C
  // runtime's abort() ends the process with exit code 3, or with a fast-fail
  // status where it reports the fault to the system instead.
  bool ended_by_abort() const {
#ifdef _WIN32
    return exited && (exit_code == 3 || static_cast<unsigned>(exit_code) == 0xC0000409u);
#else
    return signal == SIGABRT;
#endif
  }
};

}  // namespace nbio_test

#ifdef _WIN32
#include "child_process_windows.hpp"
#else
#include "child_process_posix.hpp"
#endif
