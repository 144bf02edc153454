#!/usr/bin/env bash
# run_shell_blocks.sh SOURCE: runs README.md's ```sh blocks line by line as a
# reader pastes them, in order, in a copy of the tree, then the Quick start
# block once more, as a reader coming back to build/ after installing would.
# /opt/nbio becomes a temporary prefix, and the main.c that the pkg-config
# line compiles is the one beside this script. A line that runs ctest is
# skipped, since this test is part of that suite (.ci/run runs the line
# itself), and so is a line that starts a program under build/tests/, which
# only that line builds, and the package install line, which needs root and
# the network; each skip is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=copy_tree.sh
source "$here/copy_tree.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/nbio-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
prefix=$work/prefix
copy_tree "$1" "$tree"
cp "$here/main.c" "$tree/main.c"
# The blocks must name every path they need.
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH

mapfile -t lines < <(awk '/^## / {quick = ($0 == "## Quick start")}
  /^```sh$/ {block++; line = 0; inside = 1; next}
  inside && /^```/ {inside = 0; next}
  inside {print (quick ? "quick start " : "") "block " block ", line " ++line "\t" $0}' "$tree/README.md")
((${#lines[@]})) || { echo "README.md has no sh block" >&2; exit 1; }
[[ ${lines[*]} == *"quick start block"* ]] || { echo "README.md has no sh block under '## Quick start'" >&2; exit 1; }

run_line() {
  local where=$1 line=$2
  if [[ $line == *ctest* ]]; then
    echo "skipped, runs the suite ($where): $line"
    return
  fi
  if [[ $line == *apt-get\ install* ]]; then
    echo "skipped, installs packages ($where): $line"
    return
  fi
  if [[ $line == build/tests/* ]]; then
    echo "skipped, needs the suite's build ($where): $line"
    return
  fi
  line=${line//\/opt\/nbio/$prefix}
  echo "running ($where): $line"
  if ! (cd "$tree" && bash -euo pipefail -c "$line") > "$work/output" 2>&1; then
    tail -n 40 "$work/output"
    echo "FAILED as pasted ($where): $line" >&2
    exit 1
  fi
}

for entry in "${lines[@]}"; do
  run_line "${entry%%$'\t'*}" "${entry#*$'\t'}"
done
for entry in "${lines[@]}"; do
  [[ $entry == "quick start "* ]] && run_line "again: ${entry%%$'\t'*}" "${entry#*$'\t'}"
done
echo "every line above ran as pasted"
