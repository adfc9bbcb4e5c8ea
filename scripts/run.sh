#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
memory_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( memory_gb / 3 > 0 ? memory_gb / 3 : 1 ))
cmake --build build -j "$jobs" --target wayfern
exec ./build/wayfern "$@"
