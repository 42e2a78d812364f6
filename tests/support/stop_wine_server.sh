#!/bin/sh
# Ends the persistent Wine server of the test run's prefix, and the virtual
# display the set-up started for it.
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
RUN_DIR=$(dirname "${WINEPREFIX:-./x}")
PID=$(cat "$RUN_DIR/xvfb.pid" 2>/dev/null)
# Only a display server: the number may belong to another process by now.
[ -n "$PID" ] && [ "$(cat "/proc/$PID/comm" 2>/dev/null)" = Xvfb ] && kill "$PID" 2>/dev/null
rm -f "$RUN_DIR/xvfb.pid" "$RUN_DIR/xvfb.display"
exit 0
