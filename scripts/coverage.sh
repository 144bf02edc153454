#!/usr/bin/env bash
# Line and branch coverage of file/nbio/ from the whole test suite, measured
# with gcovr: scripts/coverage.sh [BUILD_DIR]. Prints the summary and every
# line with an uncovered branch; writes BUILD_DIR/coverage.html.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-coverage}
jobs=${JOBS:-6}

# The install tests link consumers without gcov, so they stay out.
cmake -S "$root" -B "$build" -DNBIO_COVERAGE=ON -DNBIO_INSTALL=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
find "$build" -name '*.gcda' -delete
(cd "$build" && ctest -j "$jobs" --output-on-failure >ctest.log) || { cat "$build/ctest.log"; exit 1; }

# Branches that only C++ exception unwinding could take are not the code's.
gcovr_args=(--root "$root" --filter "$root/file/nbio/" --exclude-throw-branches "$build")
gcovr "${gcovr_args[@]}" --txt --branches --print-summary
gcovr "${gcovr_args[@]}" --html-details "$build/coverage.html" >/dev/null
