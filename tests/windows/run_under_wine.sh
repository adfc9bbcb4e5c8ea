#!/usr/bin/env bash
# Runs one Windows test program under wine, for ctest (the cross build's emulator). Output goes
# to a file first because pipes from wine programs can hang; WINEPREFIX and DISPLAY come from
# scripts/test-windows.sh.
set -u
log=$(mktemp)
timeout -k 5 60 wine "$@" >"$log" 2>&1 </dev/null
status=$?
grep -v -e '^wine: ' -e 'fixme:' "$log"
rm -f "$log"
exit $status
