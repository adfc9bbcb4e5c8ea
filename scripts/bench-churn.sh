#!/usr/bin/env bash
# Measures what ended sessions leave behind and prints one table: the agent's resident memory,
# threads and open descriptors before the first session and after 50 and 100 sessions opened
# and closed one after another (the host, Xvfb with two monitors, PulseAudio, the real session
# with sound, headless Chromium as the viewer; every fifth viewer killed, the others leaving or
# ended at this computer). It runs the session test that checks the same with fewer sessions:
# each reading is taken once threads and descriptors held still for a second. Memory is read
# after the allocator gave back the freed memory its arenas keep ("RSS"), and as it was just
# before ("RSS kept"). The row after 2 sessions is the test's baseline.
#
#   scripts/bench-churn.sh [BUILD_DIR] [SESSIONS]      (defaults: build, 100)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
sessions=${2:-100}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j4 --target session_e2e_test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
WAYFERN_BUILD_DIR="$PWD/$build" WAYFERN_SOURCE_DIR="$PWD" WAYFERN_CHURN_SESSIONS="$sessions" \
  WAYFERN_CHURN_REPORT="$work/readings.jsonl" \
  "$build/tests/session_e2e_test" --gtest_filter=SessionE2E.EndedSessionsLeaveNothingBehind \
  >"$work/test.log" 2>&1 || status=$?

python3 - "$work/readings.jsonl" "$sessions" <<'PY'
import json, os, sys

path, sessions = sys.argv[1], int(sys.argv[2])
readings = {}
if os.path.exists(path):
    for line in open(path):
        reading = json.loads(line)
        readings[reading["sessions"]] = reading

points = [n for n in sorted(readings) if n in (0, 2) or n % 50 == 0 or n == sessions]
print()
print(f"{'after sessions':>14} {'RSS (MB)':>9} {'RSS kept (MB)':>14} {'threads':>8} {'descriptors':>12}")
print("-" * 61)
for n in points:
    r = readings[n]
    print(f"{n:>14} {r['rssKB'] / 1024:>9.1f} {r['untrimmedRssKB'] / 1024:>14.1f} "
          f"{r['threads']:>8} {r['descriptors']:>12}")
# The first sessions make GStreamer's one-time state; the steady growth is between the last two.
if len(points) >= 3:
    a, b = readings[points[-2]], readings[points[-1]]
    per = points[-1] - points[-2]
    print()
    print(f"sessions {points[-2]} to {points[-1]}: RSS {(b['rssKB'] - a['rssKB']) / 1024:+.1f} MB "
          f"({(b['rssKB'] - a['rssKB']) / per:+.0f} KB a session), "
          f"threads {b['threads'] - a['threads']:+d}, "
          f"descriptors {b['descriptors'] - a['descriptors']:+d}")
if not points:
    print("no readings")
PY

if [ "$status" != 0 ]; then
  echo
  echo "The session test failed (exit $status):"
  grep -E "Failure|Expected|actual|after [0-9]+ sessions" "$work/test.log" | head -20 || tail -20 "$work/test.log"
fi
exit "$status"
