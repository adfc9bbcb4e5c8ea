#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # build and test tools
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libc6-dbg  # names the dynamic loader's frames in sanitizer reports (tests/lsan.supp)
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libssl-dev libboost-dev libsqlite3-dev libopus-dev
  libavcodec-dev libavutil-dev libpng-dev libpulse-dev libsecret-1-dev libgtk-3-dev
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev
  libxkbcommon-dev libxkbcommon-x11-dev libx11-xcb-dev libxcb1-dev
  # services and tools the tests start or use to check the agent
  xvfb x11-xserver-utils x11-utils x11-xkb-utils xkb-data xclip xdotool
  pulseaudio pulseaudio-utils sox ffmpeg dbus procps python3 openssl gnome-keyring sqlite3
  # the network tests' namespaces and veth pairs
  iproute2
  # media session: GStreamer webrtcbin with libnice, and the browser the session tests answer with
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-plugins-ugly gstreamer1.0-tools libnice-dev
  chromium nodejs npm
  # the Firefox check of the viewer (puppeteer-core drives it over WebDriver BiDi)
  firefox-esr
  # the demo desktop of run.sh when there is no display
  openbox xterm
  # tray and start at sign-in
  libayatana-appindicator3-dev dbus-x11
  # Debian packages: their build, lintian, and the install test in a Debian root it makes
  debhelper dpkg-dev fakeroot lintian debootstrap util-linux
  # Windows backend: cross compiler and wine
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
)
# wine's start-up needs these with their recommended packages (GL drivers, codecs).
with_recommends=(gstreamer1.0-plugins-base libgl1-mesa-dri)
# --list prints the packages, one a line, and installs nothing.
if [ "${1:-}" = --list ]; then printf '%s\n' "${packages[@]}"; exit 0; fi

run() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# A Node.js from elsewhere brings its own npm, and its package conflicts with Debian's npm.
if ! installed npm && command -v npm >/dev/null; then
  for i in "${!packages[@]}"; do [ "${packages[i]}" = npm ] && unset 'packages[i]'; done
fi
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
# A marker file records that the recommends were installed once.
marker=/var/lib/wayfern-deps-recommends
[ -e "$marker" ] || missing+=("${with_recommends[@]}")
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  run apt-get update -q
  run apt-get install -y -q --no-install-recommends "${packages[@]}"
  run apt-get install -y -q "${with_recommends[@]}"
  run touch "$marker"
fi

# Node packages of the browser tests (playwright-core drives Debian's chromium, puppeteer-core
# Debian's firefox-esr; neither may download a browser of its own).
export PUPPETEER_SKIP_DOWNLOAD=1
here="$(cd "$(dirname "$0")/.." && pwd)"
for dir in tests/e2e viewer; do
  [ -f "$here/$dir/package-lock.json" ] || continue
  if [ ! -d "$here/$dir/node_modules" ] || [ "$here/$dir/package-lock.json" -nt "$here/$dir/node_modules" ]; then
    (cd "$here/$dir" && npm ci --no-audit --no-fund && touch node_modules)
  fi
done
