#!/usr/bin/env bash
# Measures the media session over a bad network and prints one table, a row per link condition
# (clean, 2 % loss, 5 % loss, 80 ms round trip with 2 % loss, 2 Mbit/s, cuts of 5 and 15 s):
#   - delivered frames per second (framesDecoded in Chromium's getStats);
#   - freezes: count and total time, from getStats (freezeCount, totalFreezesDuration);
#   - age of the shown picture, p50 and p99: a frame counter drawn on the desktop 30 times a
#     second is read back from each presented frame in the page and compared with when it was
#     drawn;
#   - NACKs and PLIs the viewer sent, the packets the agent resent, and the packets still lost;
#   - the agent's send rate against the link's rate (measured at the bridge);
#   - after a cut: from the link's return to the first live picture.
# Each condition is one case of session_network_test, run in its own process with the agent in
# one network namespace and Chromium in another, joined by the user-space bridge. Needs root.
#
#   scripts/bench-network.sh [--seconds S] [BUILD_DIR]      (default: 20 s a condition, build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
if [ "${1:-}" = "--seconds" ]; then
  seconds=$2
  shift 2
fi
build=${1:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-network: needs root (network namespaces and packet sockets)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j4 --target session_network_test net_bridge

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

conditions=(Clean Loss2Percent Loss5Percent RoundTrip80msLoss2Percent Rate2Mbit Cut5s Cut15s)
for condition in "${conditions[@]}"; do
  echo "bench-network: $condition ..." >&2
  # A case that fails its checks still reports what it measured.
  WAYFERN_NETWORK_REPORT="$work/report.jsonl" WAYFERN_NETWORK_SECONDS="$seconds" \
    "$build/tests/session_network_test" \
    --gtest_filter="Links/SessionNetwork.ThePictureKeepsMoving/$condition" \
    >"$work/$condition.log" 2>&1 || {
    cp "$work/$condition.log" "$build/bench-network-$condition.log"
    echo "bench-network: $condition failed its checks: $build/bench-network-$condition.log" >&2
  }
done
touch "$work/report.jsonl"

python3 - "$work/report.jsonl" "${conditions[@]}" <<'PY'
import json, math, sys

rows = {}
for line in open(sys.argv[1]):
    line = line.strip()
    if line:
        run = json.loads(line)
        rows[run["condition"]] = run
names = {
    "Clean": "clean",
    "Loss2Percent": "2 % loss",
    "Loss5Percent": "5 % loss",
    "RoundTrip80msLoss2Percent": "80 ms RTT + 2 % loss",
    "Rate2Mbit": "2 Mbit/s",
    "Cut5s": "cut 5 s",
    "Cut15s": "cut 15 s",
}

def cell(value, digits=0):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value:.{digits}f}"

columns = [("condition", 22), ("fps", 5), ("freezes", 7), ("frozen s", 8), ("age p50", 7),
           ("age p99", 7), ("NACKs", 6), ("PLIs", 5), ("resent", 6), ("lost", 5),
           ("send kbit/s", 11), ("link kbit/s", 11), ("back ms", 7), ("checks", 6)]
header = " ".join(f"{name:>{width}}" if i else f"{name:<{width}}"
                  for i, (name, width) in enumerate(columns))
print()
print(header)
print("-" * len(header))
for condition in sys.argv[2:]:
    run = rows.get(condition)
    if run is None:
        print(f"{names.get(condition, condition):<22} (no measures: see the case's log)")
        continue
    values = [
        names.get(condition, condition),
        cell(run["framesPerSecond"], 1),
        cell(run["freezes"]),
        cell(run["frozenSeconds"], 2),
        cell(run["ageP50"]),
        cell(run["ageP99"]),
        cell(run["nacks"]),
        cell(run["plis"]),
        cell(run["rtpResent"]),
        cell(run["packetsLost"]),
        cell(run["sendKbps"]),
        cell(run["linkKbps"]) if run["linkKbps"] else "-",
        cell(run["backAfterMs"]),
        "pass" if run["passed"] else "FAIL",
    ]
    print(" ".join(f"{v:>{w}}" if i else f"{v:<{w}}"
                   for i, (v, (_, w)) in enumerate(zip(values, columns))))
print()
print("fps: frames decoded per second; freezes and frozen s: Chromium's freezeCount and")
print("totalFreezesDuration; age: presented minus drawn (ms) of the frame counter; NACKs and PLIs:")
print("sent by the viewer; resent: RTP packets the agent sent again (seen at the bridge); lost: the")
print("viewer's packetsLost after resends; send: what the agent sent through the bridge; back ms:")
print("from the link's return to the first picture drawn after it. All over the watched stretch,")
print("which starts at the first decoded picture.")
PY
