#!/usr/bin/env bash
# Builds the benchmark, runs it, and redraws the plots: the one command behind
# docs/PERFORMANCE.md. Extra arguments go to nbio_bench (e.g. --huge).
# Needs cmake, g++ and gnuplot (Debian: apt-get install -y gnuplot-nox).
set -euo pipefail
cd "$(dirname "$0")/.."
out=docs/perf
mkdir -p "$out"
cmake -S . -B build-bench -DNBIO_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j 6 --target nbio_bench > /dev/null
build-bench/bench/nbio_bench --dir build-bench --csv "$out" "$@" | tee "$out/table.txt"
gnuplot -e "csv='$out'; out='$out'" bench/plots.gp
