#!/usr/bin/env bash
# Measures the Linux video path in one run and prints the comparison table:
#   - BGRX -> NV12 conversion of a 1080p frame on one core (median of 9 runs);
#   - capture + conversion + encode of a changing 1080p desktop at 30 fps through wf_video_next
#     against ffmpeg (x11grab ... -c:v libx264) and GStreamer (ximagesrc ! videoconvert ! x264enc)
#     on the same Xvfb content, all three with the same libx264 settings (ultrafast, zerolatency,
#     4 sliced threads, 8 Mbit/s constant, one key frame, no scene cuts, no look-ahead, NV12),
#     taking turns over three runs of 8 s: pictures delivered per second and CPU milliseconds per
#     delivered picture, and the CPU ratios;
#   - grab-to-access-unit latency of our pictures over the steady state (after the first 2 s of
#     each run), p50 and p99 over all runs;
#   - a still 1080p desktop polled as the video pipeline does: CPU use of one core;
#   - the x264 settings string each encoder wrote into its stream, to show the settings match.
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
"$build/bench/media_pipeline_bench" --benchmark_format=json >"$work/pipeline.json" \
  2>"$work/pipeline.err"

python3 - "$work/convert.json" "$work/pipeline.json" "$work/pipeline.err" <<'PY'
import json, sys

convert = json.load(open(sys.argv[1]))["benchmarks"]
pipeline = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
settings = [line.rstrip("\n") for line in open(sys.argv[3]) if line.startswith("settings ")]

def median_ms(name):
    for b in convert:
        if b["name"].startswith(name) and b.get("aggregate_name") == "median":
            return b["real_time"]  # the benchmark reports milliseconds
    return float("nan")

nan = float("nan")
changing = pipeline.get("BM_ChangingDesktop1080p30", {})
still = pipeline.get("BM_StillDesktop1080p", {})
get = lambda row, key: row.get(key, nan)
conversion = median_ms("BM_Convert1080p")
ratio = get(changing, "ratio")
rows = [
    ("1080p conversion, median (ms, one core)", conversion, "-", "-", "<= 1.5",
     conversion <= 1.5),
    ("changing desktop: pictures per second", get(changing, "fps"), get(changing, "ffmpeg_fps"),
     get(changing, "gstreamer_fps"), ">= 29", get(changing, "fps") >= 29),
    ("changing desktop: CPU ms per picture", get(changing, "cpu_ms_per_picture"),
     get(changing, "ffmpeg_cpu_ms_per_picture"), get(changing, "gstreamer_cpu_ms_per_picture"),
     "", None),
    ("CPU per picture: wayfern / the other", "-", ratio, get(changing, "gstreamer_ratio"),
     "ffmpeg <= 0.7", ratio <= 0.7),
    ("steady-state latency: pictures", get(changing, "latency_pictures"), "-", "-", "", None),
    ("grab to access unit, p50 (ms)", get(changing, "latency_p50_ms"), "-", "-", "", None),
    ("grab to access unit, p99 (ms)", get(changing, "latency_p99_ms"), "-", "-", "", None),
    ("still desktop: CPU % of one core", get(still, "cpu_percent"),
     get(still, "ffmpeg_cpu_percent"), "-", "< 1", get(still, "cpu_percent") < 1),
]

def cell(value):
    if isinstance(value, float):
        return f"{value:.3f}" if value == value else "n/a"
    return str(value)

runs = int(get(changing, "runs")) if get(changing, "runs") == get(changing, "runs") else 0
print()
print(f"changing desktop: {runs} runs of each pipeline, taking turns")
print(f"{'measure':42} {'wayfern':>10} {'ffmpeg':>10} {'gstreamer':>10}  {'target':>13}  met")
print("-" * 98)
for name, ours, theirs, gst, target, met in rows:
    mark = "" if met is None else ("yes" if met else "NO")
    print(f"{name:42} {cell(ours):>10} {cell(theirs):>10} {cell(gst):>10}  {target:>13}  {mark}")
print()
print("x264 settings as written into each stream:")
for line in settings:
    print("  " + line[len("settings "):])
PY
