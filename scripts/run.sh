#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target wayfern
exec ./build/wayfern "$@"
