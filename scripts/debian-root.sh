#!/usr/bin/env bash
# Makes a clean Debian 12 root once and keeps it as a tarball in the cache folder; prints the
# tarball's path. It is debootstrap's minbase (what every Debian system has, so that a dependency
# a package fails to declare is missing there) with systemd, as on any booted system, and
# Debian's update and security suites in its sources. The tarball's name holds a hash of this
# script, the mirror and the architecture, so a change to any of them makes a new root, and a
# run with the same ones reuses it. Needs root.
#   WAYFERN_CACHE        cache folder (default ~/.cache/wayfern)
#   WAYFERN_DEBIAN_MIRROR  (default http://deb.debian.org/debian)
set -euo pipefail

suite=bookworm
mirror="${WAYFERN_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
arch="$(dpkg --print-architecture)"
cache="${WAYFERN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wayfern}"
key="$({ cat "$0"; echo "$mirror $arch"; } | sha256sum | cut -c1-16)"
tarball="$cache/debian-$suite-$arch-$key.tar.gz"

if [ ! -s "$tarball" ]; then
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/root.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  echo "debian-root: making a $suite root in $work (once per version of $0)" >&2
  debootstrap --variant=minbase --include=systemd --arch="$arch" "$suite" "$work/root" "$mirror" >&2
  cat >"$work/root/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
SOURCES
  rm -f "$work/root/var/cache/apt/archives/"*.deb
  tar -C "$work/root" -czf "$work/root.tar.gz" .
  mv "$work/root.tar.gz" "$tarball"
  # Roots of earlier versions of this script are of no further use.
  find "$cache" -maxdepth 1 -name "debian-$suite-$arch-*.tar.gz" ! -path "$tarball" -delete
fi
echo "$tarball"
