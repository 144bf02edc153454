#!/usr/bin/env bash
# Builds the benchmark, runs it, and draws the plots: the one command behind
# docs/PERFORMANCE.md. A run is written to build-bench/perf/, or to the folder
# that --out DIR names; only --update-docs writes it over the committed figures
# in docs/perf/. Every other argument goes to nbio_bench (e.g. --huge).
# Needs cmake, g++ and gnuplot (Debian: apt-get install -y gnuplot-nox).
set -euo pipefail

usage="usage: bench/reproduce.sh [--out DIR | --update-docs] [nbio_bench arguments]"
out=
update_docs=0
help=0
bench_args=()
while (($#)); do
  case $1 in
    --out)
      (($# >= 2)) || { echo "$usage" >&2; exit 2; }
      out=$2
      # Relative to where the caller stands, not to the tree this moves to.
      [[ $out == /* ]] || out=$PWD/$out
      shift 2
      ;;
    --update-docs) update_docs=1; shift ;;
    -h | --help) help=1; shift ;;
    *) bench_args+=("$1"); shift ;;
  esac
done
if [[ -n $out && $update_docs == 1 ]]; then
  echo "$usage" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DNBIO_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j 6 --target nbio_bench > /dev/null
if ((help)); then
  printf '%s\n  --out DIR      write the run to DIR (default: build-bench/perf)\n' "$usage"
  printf '  --update-docs  write it over the committed figures in docs/perf\nnbio_bench arguments:\n'
  build-bench/bench/nbio_bench --help
  exit 0
fi
((update_docs)) && out=docs/perf
[[ -n $out ]] || out=build-bench/perf
mkdir -p "$out"
build-bench/bench/nbio_bench --dir build-bench --csv "$out" ${bench_args[@]+"${bench_args[@]}"} | tee "$out/table.txt"
gnuplot -e "csv='$out'; out='$out'" bench/plots.gp
echo "reproduce.sh: table, CSV and plots in $out" >&2
