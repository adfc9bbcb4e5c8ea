#!/usr/bin/env bash
# Installs what is missing, builds everything, runs all tests (the browser viewer's own and the
# whole-system ones in Chromium among them), then builds and runs the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, gives each fuzz target a short run, builds
# the Debian packages and tests them in a Debian root, and cross-compiles the Windows backend and
# runs its tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Paths relative to the checkout in ccache's keys, so that a fresh clone elsewhere reuses what an
# earlier build compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Compiling the WebSocket and HTTP code takes up to 3 GB per compiler under the sanitizers, so the
# number of parallel jobs follows the memory as well as the processors.
memory_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$((memory_gb / 3))
[ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)
[ "$jobs" -lt 1 ] && jobs=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
status=0
# The browser viewer: its own unit tests, then the bundle the whole-system tests load.
(cd viewer && npm test --silent && npm run build --silent) || status=1
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1
# The install step, the viewer's tests and a few browser tests again with the Node.js and npm of
# Debian 12 itself, when this machine's Node.js is another one.
./scripts/test-debian-node.sh build || status=1

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWAYFERN_SANITIZE=ON
cmake --build build-asan -j "$jobs" --target wayfern_unit_tests
(export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" && cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" -L unit --timeout 600) || status=1

# A short run of each libFuzzer target over the parsers of outside input (clang only).
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYFERN_FUZZ=ON
cmake --build build-fuzz -j "$jobs" --target fuzz_server_message fuzz_envelope_body fuzz_signal_session fuzz_account_api fuzz_rtcp
(cd build-fuzz && ctest --output-on-failure -j "$(nproc)" -L fuzz) || status=1

# The Debian packages: built from this tree and checked by lintian, then installed, used and
# purged in a clean Debian 12 root (that part as root only; it says so when it skips).
echo "test.sh: Debian packages"
(JOBS="$jobs" ./scripts/build-packages.sh build-deb && ./scripts/test-packages.sh build-deb) ||
  status=1

# The Windows backend, cross-compiled with mingw-w64 and tested under wine.
./scripts/test-windows.sh || status=1

if [ $status -ne 0 ]; then echo "test.sh: some tests failed"; fi
exit $status
