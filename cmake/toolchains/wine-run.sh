#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARG...]: runs a Windows program under Wine in
# the Wine prefix PREFIX, quietly. The first run creates the prefix, under a
# lock so that tests started in parallel do not create it twice; what Wine
# says while creating it is shown only if that fails, so a program's own
# output stays its own.
set -eu
# Wine takes only an absolute prefix.
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or HTML, and Wine would offer to
# install them on every new prefix.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
if [ ! -f "$prefix/.ready" ]; then
  flock -o "$prefix/.lock" sh -c '
    [ -f "$WINEPREFIX/.ready" ] && exit 0
    if wine wineboot --init > "$WINEPREFIX/.wineboot.log" 2>&1; then
      touch "$WINEPREFIX/.ready"
    else
      cat "$WINEPREFIX/.wineboot.log" >&2
      exit 1
    fi'
fi
# The first program of a Wine session starts Wine's own services, which keep
# the standard streams they inherit open for seconds after the program ends,
# and a test runner reading those streams waits for them. A no-op program
# with its streams on /dev/null starts the session (or finds it running).
wine cmd /c exit < /dev/null > /dev/null 2>&1 || true
exec wine "$@"
