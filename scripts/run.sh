#!/usr/bin/env bash
# Starts a whole Wayfern system on this computer: wayfern-server on loopback serving the browser
# viewer, a local account, and the agent joined to that account. Without an X display it starts
# a small desktop of its own (Xvfb, a window manager, a terminal) and a PulseAudio null sink, so
# that the viewer has something to show. Ctrl-C stops everything this script started.
#
#   ./scripts/run.sh [--port N] [--server URL --setup FILE] [--no-build]
#
#   --port N        the port of the local wayfern-server (default 8470)
#   --server URL    use an existing server (wss://host/ws) instead of starting one; the agent
#                   joins it with the setup file given by --setup, or keeps its current sign-in
#   --setup FILE    a setup file (.wayfern) for the agent to import at start
#   --no-build      do not install packages or build first
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

port=8470
server_url=""
setup=""
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --server) server_url=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ $build -eq 1 ]; then
  ./scripts/install-deps.sh
  memory_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
  jobs=$((memory_gb / 3 > 0 ? memory_gb / 3 : 1))
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" --target wayfern wayfern-server
  (cd viewer && npm run --silent build)
fi

data=${WAYFERN_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/Wayfern}
demo="$data/demo"
mkdir -p "$demo"
chmod 700 "$data" "$demo"
export WAYFERN_DATA="$data"

pids=()
stop_all() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'echo; echo "run.sh: stopping"; exit 0' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# --- Server and account ---------------------------------------------------------------------
email=demo@wayfern.test
first_run=0
if [ -z "$server_url" ]; then
  server_url="ws://127.0.0.1:$port/ws"
  cat >"$demo/server.json" <<EOF
{"address": "127.0.0.1", "port": $port, "database": "server.db", "viewer": "$root/viewer/dist"}
EOF
  chmod 600 "$demo/server.json"
  ./build/wayfern-server serve --config "$demo/server.json" >>"$demo/server.log" 2>&1 &
  pids+=($!)
  if ! wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"; then
    echo "run.sh: wayfern-server did not start; its log:" >&2
    tail -20 "$demo/server.log" >&2
    exit 1
  fi
  if [ ! -s "$demo/account.txt" ]; then
    ./build/wayfern-server create-account --config "$demo/server.json" --email "$email" \
      --name "Wayfern demo" | tail -1 >"$demo/account.txt"
    chmod 600 "$demo/account.txt"
    first_run=1
    ./build/wayfern-server create-access-key --config "$demo/server.json" --server "$server_url" \
      --account "$email" --out "$demo/agent.wayfern" >/dev/null
    setup=${setup:-$demo/agent.wayfern}
  fi
fi

# --- Desktop and sound ----------------------------------------------------------------------
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  # Xvfb picks a free display number itself: a fixed one could be another program's desktop.
  rm -f "$demo/display"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -noreset -nolisten tcp 3>"$demo/display" \
    >>"$demo/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$demo/display" || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$demo/display")"
  openbox >/dev/null 2>&1 &
  pids+=($!)
  xsetroot -solid '#2e5e7e'
  xterm -geometry 100x30+80+80 -title "Wayfern demo desktop" >/dev/null 2>&1 &
  pids+=($!)
fi
if ! pactl info >/dev/null 2>&1; then
  runtime="$demo/pulse"
  mkdir -p "$runtime" && chmod 700 "$runtime"
  export PULSE_SERVER="unix:$runtime/native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L "module-native-protocol-unix socket=$runtime/native" \
    -L "module-null-sink sink_name=demo rate=48000 channels=2" \
    -L "module-always-sink" >>"$demo/pulse.log" 2>&1 &
  pids+=($!)
  wait_for 10 pactl info || echo "run.sh: no sound server; the demo goes on without sound" >&2
fi

# --- Agent ----------------------------------------------------------------------------------
# The demo's computer accepts viewers from the start (the settings page's main switch).
[ -e "$data/settings.json" ] || echo '{"allowControl": true}' >"$data/settings.json"
agent_args=(--background)
[ -n "$setup" ] && agent_args+=(--import "$setup")
./build/wayfern "${agent_args[@]}" >>"$demo/agent.log" 2>&1 &
pids+=($!)

echo
echo "Wayfern is running."
if [[ "$server_url" == ws://127.0.0.1:* ]]; then
  echo "  Viewer:   http://127.0.0.1:$port/"
  echo "  Sign in:  $email"
  if [ $first_run -eq 1 ]; then
    echo "  Password: $(cat "$demo/account.txt") (temporary: the viewer asks for a new one)"
  else
    echo "  Password: the one you chose (forgotten: ./build/wayfern-server reset-password"
    echo "            --config $demo/server.json --email $email)"
  fi
else
  echo "  Server:   $server_url"
fi
echo "  Desktop:  $DISPLAY    Logs: $demo/"
echo "Press Ctrl-C to stop."
wait -n "${pids[@]}" || true
echo "run.sh: a part of the system stopped; see the logs in $demo/" >&2
