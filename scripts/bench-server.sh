#!/usr/bin/env bash
# Measures wayfern-server on loopback with registered devices, each sending signed envelopes to
# the next one. For 1 to MAX_THREADS server threads it reports relayed envelopes per second and
# the p50/p99 relay latency twice: saturated (every device keeps WINDOW envelopes in flight) and
# lightly loaded (LIGHT_SENDERS devices keep one each, so the latency is the relay's own rather
# than queueing). Then, with MAX_THREADS threads, how HELD_DEVICES idle devices register
# (registrations per second), how much memory each holds, and the relay rate at that size.
#
#   scripts/bench-server.sh [BUILD_DIR]      (default: build)
#   DEVICES=1000 SECONDS_TO_RUN=10 WINDOW=4 LIGHT_SENDERS=10 MAX_THREADS=4 LOAD_THREADS=4 \
#   HELD_DEVICES=9000 scripts/bench-server.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
devices=${DEVICES:-1000}
seconds=${SECONDS_TO_RUN:-10}
window=${WINDOW:-4}
light_senders=${LIGHT_SENDERS:-10}
max_threads=${MAX_THREADS:-4}
load_threads=${LOAD_THREADS:-4}
held=${HELD_DEVICES:-9000}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target wayfern-server server_relay_load

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# Each side holds one socket per device.
most=$(( held > devices ? held : devices ))
ulimit -n "$(( most + 256 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

"$build/wayfern-server" create-access-key --db "$work/server.db" --server ws://127.0.0.1/ws \
  --out "$work/bench.wayfern" > /dev/null
key=$(sed -n 's/.*"accessKey": *"\([^"]*\)".*/\1/p' "$work/bench.wayfern")

# Starts a fresh server with THREADS network threads; sets port and server_pid.
# The limits are raised so that the measurement shows the relay, not the limiter; every device
# comes from 127.0.0.1.
start_server() {
  cat > "$work/server.json" <<JSON
{
  "address": "127.0.0.1",
  "port": 0,
  "database": "$work/server.db",
  "threads": $1,
  "limits": {"messagesPerSecond": 1000000, "messageBurst": 1000000,
             "bytesPerSecond": 1e12, "byteBurst": 1e12,
             "connections": 1000000, "connectionsPerAddress": 1000000}
}
JSON
  : > "$work/server.log"
  "$build/wayfern-server" serve --config "$work/server.json" 2> "$work/server.log" &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*server: listening on .*:\([0-9]*\)$/\1/p' "$work/server.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "bench-server.sh: the server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
}

load() {
  "$build/bench/server_relay_load" --port "$port" --key "$key" --threads "$load_threads" "$@"
}

echo "wayfern-server on 127.0.0.1, $(nproc) processors, load tool with $load_threads threads"
for threads in $(seq 1 "$max_threads"); do
  start_server "$threads"
  echo "== $threads server thread(s), $devices devices, saturated"
  load --devices "$devices" --seconds "$seconds" --window "$window"
  echo "== $threads server thread(s), $devices devices, lightly loaded"
  load --devices "$devices" --seconds "$seconds" --window 1 --senders "$light_senders"
  stop_server
done

start_server "$max_threads"
echo "== $max_threads server threads, $held devices held, saturated"
load --devices "$held" --seconds "$seconds" --window "$window" --server-pid "$server_pid"
stop_server
