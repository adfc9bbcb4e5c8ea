#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build and test tools
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libssl-dev libboost-dev libsqlite3-dev libopus-dev
  libavcodec-dev libavutil-dev libpng-dev libpulse-dev libsecret-1-dev libgtk-3-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev
  libxkbcommon-dev libxkbcommon-x11-dev libx11-xcb-dev libxcb1-dev
  # services and tools the tests start or use to check the agent
  xvfb x11-xserver-utils x11-utils x11-xkb-utils xkb-data xclip xdotool
  pulseaudio pulseaudio-utils sox ffmpeg dbus procps python3 openssl gnome-keyring
)

run() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
run apt-get update -q
run apt-get install -y -q --no-install-recommends "${missing[@]}"
