#!/usr/bin/env bash
# no_measured_figures.sh SOURCE: README.md and nbio.h quote no measured
# figure (a time or a rate), which would go stale with every run; they point
# at docs/PERFORMANCE.md, whose figures each name their run. Sizes, counts
# and limits of the design (64 KiB a step, 8 threads) are not measurements
# and stay. Prints each figure with its file and line.
set -euo pipefail
cd "$1"
unit='([0-9][0-9.,]*( ?[-–] ?[0-9][0-9.,]*)? ?(ns|µs|us|ms|s|sec|seconds?|milliseconds?|minutes?|[KMGT]i?B/s|x faster|times faster)([^A-Za-z0-9_]|$))'
if grep -nE "$unit" README.md file/nbio/nbio.h; then
  echo "a measured figure above: quote it in docs/PERFORMANCE.md, with its run, and link there" >&2
  exit 1
fi
