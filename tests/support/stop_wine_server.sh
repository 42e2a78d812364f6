#!/bin/sh
# Ends the persistent Wine server of the test run's prefix.
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
exit 0
