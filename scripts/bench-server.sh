#!/usr/bin/env bash
# Measures wayfern-server on loopback with 1000 registered devices, each sending signed envelopes
# to the next one; reports relayed envelopes per second and the p50/p99 relay latency, twice:
# saturated (every device keeps WINDOW envelopes in flight) and lightly loaded (LIGHT_SENDERS
# devices keep one each, so the latency is the relay's own rather than queueing).
#
#   scripts/bench-server.sh [BUILD_DIR]      (default: build)
#   DEVICES=1000 SECONDS_TO_RUN=10 WINDOW=4 LIGHT_SENDERS=10 scripts/bench-server.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
devices=${DEVICES:-1000}
seconds=${SECONDS_TO_RUN:-10}
window=${WINDOW:-4}
light_senders=${LIGHT_SENDERS:-10}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target wayfern-server server_relay_load

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Each side holds one socket per device.
ulimit -n "$(( devices * 2 + 256 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The per-connection limits are raised so that the measurement shows the relay, not the limiter.
cat > "$work/server.json" <<JSON
{
  "address": "127.0.0.1",
  "port": 0,
  "database": "$work/server.db",
  "limits": {"messagesPerSecond": 1000000, "messageBurst": 1000000,
             "bytesPerSecond": 1e12, "byteBurst": 1e12}
}
JSON

"$build/wayfern-server" create-access-key --db "$work/server.db" --server ws://127.0.0.1/ws \
  --out "$work/bench.wayfern" > /dev/null
key=$(sed -n 's/.*"accessKey": *"\([^"]*\)".*/\1/p' "$work/bench.wayfern")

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

echo "wayfern-server on 127.0.0.1:$port, $(nproc) processors"
echo "== saturated"
"$build/bench/server_relay_load" --port "$port" --key "$key" --devices "$devices" \
  --seconds "$seconds" --window "$window"
echo "== lightly loaded"
"$build/bench/server_relay_load" --port "$port" --key "$key" --devices "$devices" \
  --seconds "$seconds" --window 1 --senders "$light_senders"
