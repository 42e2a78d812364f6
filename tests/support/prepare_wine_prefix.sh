#!/bin/sh
# Creates the throw-away Wine prefix of one test run, without the Z: drive
# (so scans see only the prefix's C:), and trusts a fresh test CA in it.
# usage: prepare_wine_prefix.sh <prefix> <cert dir> <python3> <add_root_cert.exe> [wine]
set -eu
PREFIX=$1
CERTS=$2
PYTHON=$3
ADD_ROOT=$4
WINE=${5:-}
HERE=$(cd "$(dirname "$0")" && pwd)
# Wine starts background services that inherit our output: give them a log
# file, not the pipe of the test runner, which would wait for them to end.
LOG="$(dirname "$PREFIX")/wineprefix-setup.log"
# Windows can only be created with a display: a virtual one, when Xvfb is
# there, lets the tests find processes by their window titles for real.
DISPLAY_FILE="$(dirname "$PREFIX")/xvfb.display"
XVFB_PID_FILE="$(dirname "$PREFIX")/xvfb.pid"

export WINEPREFIX="$PREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ -n "$WINE" ]; then
  # A server still saving the last run's registry must be gone before the
  # prefix is made anew, or it would write the old registry into it.
  sh "$HERE/stop_wine_server.sh"
  wineserver -w 2>/dev/null || true
  if command -v Xvfb >/dev/null 2>&1; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$DISPLAY_FILE" >>"$LOG.xvfb" 2>&1 </dev/null &
    echo $! >"$XVFB_PID_FILE"
    for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$DISPLAY_FILE" ] && break; sleep 0.5; done
    if [ -s "$DISPLAY_FILE" ]; then
      export DISPLAY=":$(tr -d '[:space:]' <"$DISPLAY_FILE")"
    else
      rm -f "$DISPLAY_FILE"
    fi
  fi
  rm -rf "$PREFIX"
  mkdir -p "$PREFIX"
  "$WINE" wineboot --init >"$LOG" 2>&1 </dev/null
  wineserver -w
  cp "$HERE/windows_records.reg" "$PREFIX/drive_c/windows/temp/dravik-windows-records.reg"
  rm -f "$PREFIX/dosdevices/z:"
  # Records a used Windows computer has, so that every phase has something
  # to read (a fresh prefix has no Prefetch files, BAM or USB history).
  "$WINE" regedit /S 'C:\windows\temp\dravik-windows-records.reg' >>"$LOG" 2>&1 </dev/null
  rm -f "$PREFIX/drive_c/windows/temp/dravik-windows-records.reg"
  mkdir -p "$PREFIX/drive_c/windows/Prefetch"
  printf 'MAM\004' >"$PREFIX/drive_c/windows/Prefetch/MINECRAFTLAUNCHER.EXE-1A2B3C4D.pf"
  wineserver -w
  # Keep one server for the whole run: each test start is then much cheaper.
  wineserver -p >>"$LOG" 2>&1 </dev/null
fi

# The test CA is kept while it is valid for another week: a prefix that
# somehow kept an earlier registry still trusts the same CA.
if ! "$PYTHON" "$HERE/../server/make_certs.py" --check "$CERTS"; then
  "$PYTHON" "$HERE/../server/make_certs.py" "$CERTS"
fi

if [ -n "$WINE" ]; then
  cp "$CERTS/ca.der" "$PREFIX/drive_c/dravik-test-ca.der"
  "$WINE" "$ADD_ROOT" 'C:\dravik-test-ca.der' >>"$LOG" 2>&1 </dev/null || { cat "$LOG"; exit 1; }
  # The registry on disk now holds the CA: a snapshot of the prefix as it
  # stands, from which end-to-end runs copy prefixes of their own.
  wineserver -k 2>/dev/null || true
  wineserver -w
  rm -rf "$PREFIX.base"
  cp -a "$PREFIX" "$PREFIX.base"
  wineserver -p >>"$LOG" 2>&1 </dev/null
  # The first program on a new server starts Wine's services, which keep the
  # output it was given: start them here, on the log, or the first test
  # would hold its runner until the server ends.
  "$WINE" wineboot >>"$LOG" 2>&1 </dev/null
else
  "$ADD_ROOT" "$CERTS/ca.der"
fi
echo "wine prefix ready: $PREFIX"
