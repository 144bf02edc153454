#!/usr/bin/env bash
# reproduce_test.sh SOURCE: runs bench/reproduce.sh's quick pass in a copy of
# the tree three ways. By default and with --out DIR the committed figures in
# docs/perf/ stay byte for byte as they were, and the run lands in
# build-bench/perf/ or in DIR (relative to where the caller stands); with
# --update-docs the run replaces them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=copy_tree.sh
source "$here/copy_tree.sh"
if ! command -v gnuplot > /dev/null; then
  echo "gnuplot is not installed (Debian: apt-get install -y gnuplot-nox)"
  exit 77
fi
committed=$(cd "$1" && pwd)/docs/perf
work=$(mktemp -d "${TMPDIR:-/tmp}/nbio-reproduce-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
copy_tree "$1" "$tree"
files=(table.txt results.csv steps.csv targets.csv throughput.png steps.png)

fail() {
  tail -n 20 "$work/log"
  echo "FAILED: $*" >&2
  exit 1
}

reproduce() {
  local cwd=$1
  shift
  echo "running in $cwd: bench/reproduce.sh $*"
  (cd "$cwd" && "$tree/bench/reproduce.sh" "$@") > "$work/log" 2>&1 || fail "bench/reproduce.sh $* exited $?"
}

expect_run_in() {
  for file in "${files[@]}"; do
    [[ -s $1/$file ]] || fail "$2: no $file in $1"
  done
}

expect_committed_figures() {
  for file in "${files[@]}"; do
    cmp -s "$committed/$file" "$tree/docs/perf/$file" || fail "$1 rewrote docs/perf/$file"
  done
}

reproduce "$tree" --smoke
expect_committed_figures "the default run"
expect_run_in "$tree/build-bench/perf" "the default run"

reproduce "$work" --out elsewhere --smoke
expect_committed_figures "a run with --out"
expect_run_in "$work/elsewhere" "a run with --out"

reproduce "$tree" --update-docs --smoke
for file in "${files[@]}"; do
  cmp -s "$committed/$file" "$tree/docs/perf/$file" && fail "--update-docs left docs/perf/$file as committed"
done
echo "the committed figures change only with --update-docs"
