#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under Wine in
# the Wine prefix PREFIX, quietly. The first run creates the prefix, under a
# lock so that tests started in parallel do not create it twice; what Wine
# says while creating it is shown only if that fails, so a program's own
# output stays its own.
set -eu
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or HTML, and Wine would offer to
# install them on every new prefix.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$prefix"
  flock "$prefix/.lock" sh -c '
    [ -f "$WINEPREFIX/.ready" ] && exit 0
    if wine wineboot --init > "$WINEPREFIX/.wineboot.log" 2>&1; then
      touch "$WINEPREFIX/.ready"
    else
      cat "$WINEPREFIX/.wineboot.log" >&2
      exit 1
    fi'
fi
exec wine "$@"
