#!/usr/bin/env bash
# Measures the media session end to end in one run and prints one table:
#   - change-to-display latency on loopback: a 1920x1080 Xvfb monitor changes colour at random
#     intervals and headless Chromium reports the first presented frame that shows it (software
#     encoder, 30 fps); p50 and p95 of the total and of its stages;
#   - CPU of the agent (host, session, peer and Linux backend in one process) while a changing
#     1920x1080 desktop streams to the page, and with a still desktop and the page connected;
#   - the video send path per RTP packet of a 100 KB access unit (session_send_path_bench).
# With --without-playout-delay the latency is measured a second time with the playout-delay
# extension taken out of the offer, in a column of its own.
# With --rate-after-still it measures only the bitrate target and the viewer's estimate, once a
# second, through a session that starts on a still screen for 25 s and then scrolls for 40 s;
# any further arguments before the build folder go to session_stream_bench (e.g. --before 15).
#
#   scripts/bench-session.sh [--without-playout-delay] [BUILD_DIR]      (default: build)
#   scripts/bench-session.sh --rate-after-still [BENCH_OPTIONS...] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

compare=0
rate=0
if [ "${1:-}" = "--without-playout-delay" ]; then
  compare=1
  shift
elif [ "${1:-}" = "--rate-after-still" ]; then
  rate=1
  shift
fi
bench_options=()
while [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "${1#--}" != "$1" ]; }; do
  bench_options+=("$1")
  shift
done
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j4 --target session_stream_bench session_send_path_bench

if [ "$rate" = 1 ]; then
  "$build/bench/session_stream_bench" --only rate --before 0 --still 25 --after 40 \
    ${bench_options[@]+"${bench_options[@]}"} | python3 -c "$(cat <<'PY'
import json, sys
samples = json.load(sys.stdin)["rate"]
print(f"{'s':>5} {'phase':15} {'target':>8} {'estimate':>9} {'sent':>8} {'received':>9} {'QP':>4}")
for s in samples[1::2]:
    qp = "-" if s["meanQp"] is None else f"{s['meanQp']:.0f}"
    print(f"{s['t']:5.0f} {s['phase']:15} {s['targetKbps']:8} {s['rembKbps']:9} "
          f"{s['sendKbps']:8} {s['receivedKbps']:9.0f} {qp:>4}")
print("kbit/s; QP: the mean quantiser of the pictures the page decoded, 51 the coarsest")
PY
)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/session_send_path_bench" --benchmark_format=json \
  --benchmark_filter=BM_SendPath >"$work/send.json"
"$build/bench/session_stream_bench" >"$work/stream.json"
if [ "$compare" = 1 ]; then
  "$build/bench/session_stream_bench" --only latency --no-playout-delay >"$work/plain.json"
else
  echo '{}' >"$work/plain.json"
fi

python3 - "$work/stream.json" "$work/plain.json" "$work/send.json" <<'PY'
import json, math, sys

stream = json.load(open(sys.argv[1]))
plain = json.load(open(sys.argv[2]))
send = json.load(open(sys.argv[3]))["benchmarks"]
compare = bool(plain)

def get(run, *path):
    value = run
    for key in path:
        if not isinstance(value, dict) or value.get(key) is None:
            return float("nan")
        value = value[key]
    return value

def cell(value):
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return "-" if math.isnan(value) else f"{value:.1f}"
    return str(value)

per_packet = next((b["per_packet"] * 1e9 for b in send if b["name"] == "BM_SendPath"),
                  float("nan"))
rows = []
for stage in ("total", "capture", "conversion", "encode", "send", "browser"):
    for p in ("p50", "p95"):
        target, met = "", None
        if stage == "total":
            limit = 30 if p == "p50" else 50
            target = f"<= {limit}"
            value = get(stream, "latency", stage, p)
            met = not math.isnan(value) and value <= limit
        name = f"change to display: {stage}, {p} (ms)"
        rows.append((name, get(stream, "latency", stage, p), get(plain, "latency", stage, p),
                     target, met))
for what in ("flips", "wrong", "missed"):
    rows.append((f"change to display: changes {'shown' if what == 'flips' else what}",
                 get(stream, "latency", what), get(plain, "latency", what), "", None))
changing = get(stream, "changing", "cpuPercent")
still = get(stream, "still", "cpuPercent")
rows += [
    ("changing desktop: agent CPU (% of one core)", changing, "", "<= 35",
     not math.isnan(changing) and changing <= 35),
    ("changing desktop: frames shown per second", get(stream, "changing", "framesPerSecond"),
     "", "", None),
    ("still desktop, viewer connected: agent CPU (%)", still, "", "< 2",
     not math.isnan(still) and still < 2),
    ("send path per RTP packet (ns)", per_packet, "", "", None),
]

print()
header = f"{'measure':48} {'wayfern':>10}"
if compare:
    header += f" {'no delay ext':>13}"
print(header + f"  {'target':>7}  met")
print("-" * (len(header) + 15))
for name, ours, theirs, target, met in rows:
    mark = "" if met is None else ("yes" if met else "NO")
    line = f"{name:48} {cell(ours):>10}"
    if compare:
        line += f" {cell(theirs):>13}"
    print(line + f"  {target:>7}  {mark}")
print()
print("stages: capture = change to desktop copy, conversion = copy and NV12, encode, send =")
print("encoded to the frame's last packet in the browser, browser = that to presentation.")
print("The latencies count the changes shown; wrong: the first picture after the change had")
print("another colour; missed: no new colour within 1 s.")
for phase in ("changing", "still"):
    threads = stream.get(phase, {}).get("threads", [])[:4]
    if threads:
        busiest = ", ".join(f"{t['thread']} {t['percent']:.1f}" for t in threads)
        print(f"{phase} desktop, busiest threads (%): {busiest}")
PY
