#!/usr/bin/env bash
# Builds the Debian packages wayfern and wayfern-server from this checkout, with dpkg-buildpackage
# on a copy of the sources so that neither the checkout nor the folder above it gets build
# products. The packages, and lintian's verdict on them, end up in the output folder.
#   scripts/build-packages.sh [OUT_DIR]     (default build-deb; JOBS sets the parallel jobs)
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(realpath -m "${1:-build-deb}")"
version="$(dpkg-parsechangelog -S Version)"
copy="$out/wayfern-$version"
mkdir -p "$out"
rm -rf "$copy" "$out"/wayfern*_"$version"_*
mkdir "$copy"
# Tracked and new files as they are in the working tree, without anything ignored (build
# folders, node_modules).
git ls-files -z --cached --others --exclude-standard |
  tar -c --null -T - --ignore-failed-read -f - 2>/dev/null | tar -x -C "$copy"

# debhelper points HOME at a folder of its own, which would hide ccache's cache.
if command -v ccache >/dev/null; then
  CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
  export CCACHE_DIR CCACHE_BASEDIR="$copy" CCACHE_NOHASHDIR=1
fi
(cd "$copy" && dpkg-buildpackage -b -us -uc --jobs="${JOBS:-$(nproc)}")

# Every finding is fixed or overridden with its reason (debian/*.lintian-overrides).
lintian --fail-on error,warning,info,pedantic --display-info --pedantic --tag-display-limit 0 \
  "$out"/wayfern_"$version"_*.changes
ls "$out"/*.deb
