#!/usr/bin/env bash
# Measures the Linux video path in one run and prints the comparison table:
#   - BGRX -> NV12 conversion of a 1080p frame on one core (median of 9 runs);
#   - capture + conversion + encode of a changing 1080p desktop at 30 fps through wf_video_next
#     against ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency on the same
#     Xvfb content for the same time: CPU seconds per delivered picture and their ratio;
#   - grab-to-access-unit latency of the pictures (p50, p99);
#   - a still 1080p desktop polled as the video pipeline does: CPU use of one core.
#
#   scripts/bench-video.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target media_convert_bench media_pipeline_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One core for the conversion, as the target is stated for one core.
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c 0); fi
"${pin[@]}" "$build/bench/media_convert_bench" --benchmark_format=json \
  --benchmark_filter=BM_Convert1080p >"$work/convert.json"
"$build/bench/media_pipeline_bench" --benchmark_format=json >"$work/pipeline.json"

python3 - "$work/convert.json" "$work/pipeline.json" <<'PY'
import json, sys

convert = json.load(open(sys.argv[1]))["benchmarks"]
pipeline = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}

def median_ms(name):
    for b in convert:
        if b["name"].startswith(name) and b.get("aggregate_name") == "median":
            return b["real_time"]  # the benchmark reports milliseconds
    return float("nan")

changing = pipeline.get("BM_ChangingDesktop1080p30", {})
still = pipeline.get("BM_StillDesktop1080p", {})
rows = [
    ("1080p conversion, median (ms, one core)", median_ms("BM_Convert1080p"), "-", "<= 1.5",
     median_ms("BM_Convert1080p") <= 1.5),
    ("changing desktop: CPU ms per picture", changing.get("cpu_ms_per_picture", float("nan")),
     changing.get("ffmpeg_cpu_ms_per_picture", float("nan")), "ratio <= 0.7",
     changing.get("ratio", 9) <= 0.7),
    ("changing desktop: pictures delivered in 5 s", changing.get("pictures", 0),
     changing.get("ffmpeg_pictures", 0), "", None),
    ("changing desktop: CPU ratio wayfern / ffmpeg", changing.get("ratio", float("nan")), "-",
     "<= 0.7", changing.get("ratio", 9) <= 0.7),
    ("grab to access unit, p50 (ms)", changing.get("latency_p50_ms", float("nan")), "-", "", None),
    ("grab to access unit, p99 (ms)", changing.get("latency_p99_ms", float("nan")), "-", "", None),
    ("still desktop: CPU % of one core", still.get("cpu_percent", float("nan")),
     still.get("ffmpeg_cpu_percent", float("nan")), "< 1", still.get("cpu_percent", 9) < 1),
]

def cell(value):
    return f"{value:.3f}" if isinstance(value, float) else str(value)

print()
print(f"{'measure':46} {'wayfern':>10} {'ffmpeg':>10}  {'target':>13}  met")
print("-" * 90)
for name, ours, theirs, target, met in rows:
    mark = "" if met is None else ("yes" if met else "NO")
    print(f"{name:46} {cell(ours):>10} {cell(theirs):>10}  {target:>13}  {mark}")
PY
