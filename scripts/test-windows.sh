#!/usr/bin/env bash
# Cross-compiles the Windows backend and its test programs with mingw-w64 into build-windows/ and
# runs them under wine, in a private wine prefix on a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${WAYFERN_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

work=$(mktemp -d)
xvfb_pid=
pulse_pid=
cleanup() {
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  --toolchain "$PWD/cmake/mingw-w64.cmake" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build build-windows -j "$jobs"

# Xvfb picks a free display number and writes it to the file behind descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display_number=$(cat "$work/display")
[ -n "$display_number" ] || { echo "test-windows: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

# A PulseAudio null sink as the sound output wine finds.
mkdir -p "$work/pulse"
HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
  PULSE_RUNTIME_PATH="$work/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
  -L "module-null-sink sink_name=wayfern_sink rate=48000 channels=2" >"$work/pulse.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do [ -S "$work/pulse/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$work/pulse/native"

export DISPLAY=":$display_number" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A persistent wine server for the whole run; the first program creates the prefix (5-10 s).
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 </dev/null || { cat "$work/wineboot.log"; exit 1; }

cd build-windows
status=0
ctest --output-on-failure -L '^wine$' --timeout 60 "$@" || status=1
# The layout tests need another X keymap, read by each wine program as it starts.
setxkbmap -display "$DISPLAY" de
ctest --output-on-failure -L '^wine_de$' --timeout 60 "$@" || status=1
exit $status
