// gcov writes its counts at exit, which a child that dies by abort() never
// reaches; in coverage builds such a child writes them from its SIGABRT
// handler and then dies by the signal as before.
#pragma once

#include <csignal>

#ifdef NBIO_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace nbio_test {

inline void keep_coverage_of_aborting_child() {
#ifdef NBIO_COVERAGE
  std::signal(SIGABRT, [](int) {
    __gcov_dump();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  });
#endif
}

}  // namespace nbio_test
