#!/bin/sh
# Runs a Windows test program from inside the prefix's C: drive. The prefix
# has no Z: drive, so a program started from a host path would not be able to
# open its own file (the program hashes itself).
# usage: run_in_prefix.sh <wine> <program.exe> [arguments...]
set -eu
WINE=$1
PROGRAM=$2
shift 2
NAME=$(basename "$PROGRAM")
# The virtual display of the run, when the set-up started one.
DISPLAY_FILE="$(dirname "$WINEPREFIX")/xvfb.display"
[ -s "$DISPLAY_FILE" ] && export DISPLAY=":$(tr -d '[:space:]' <"$DISPLAY_FILE")"
mkdir -p "$WINEPREFIX/drive_c/dravik-tests"
cp "$PROGRAM" "$WINEPREFIX/drive_c/dravik-tests/$NAME"
exec "$WINE" "C:\\dravik-tests\\$NAME" "$@"
