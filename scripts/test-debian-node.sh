#!/usr/bin/env bash
# Runs the Node.js install step, the viewer's unit tests and a few of the browser tests with the
# Node.js and npm a user gets from the packages of install-deps.sh on plain Debian 12, on a
# machine whose own Node.js is another one (a newer release from elsewhere).
#
# apt works out what those packages would install here if that other Node.js were not installed,
# fetches it into a cache keyed by the exact package versions (a second run downloads nothing)
# and dpkg-deb unpacks it. Nothing is installed: a private mount namespace lays the unpacked
# files over /usr and hides the other Node.js. Debian's node needs to sit at /usr itself, since it
# loads some of its built-in modules from /usr/share/nodejs by absolute path.
#
#   ./scripts/test-debian-node.sh [BUILD_DIR]    (BUILD_DIR: a configured and built tree, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build_dir=$(realpath "${1:-build}")
# The browser tests that run: a whole-system one in the viewer and one C++ test driving Chromium.
browser_tests='^(e2e_viewer|PeerTest\.ChromiumDecodesEachTrackAndTalksOnBothChannels)$'

say() { echo "test-debian-node: $*"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

cache=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/wayfern/debian-node
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

debian_version() {  # the newest version of package $1 that Debian's archive has
  apt-cache madison "$1" | awk -F' [|] ' '$3 ~ /\/debian(-security)? / {print $2}' |
    sort -V | tail -1
}
node_debian=$(debian_version nodejs)
[ -n "$node_debian" ] || { say "apt knows no Debian nodejs package (run apt-get update)"; exit 1; }
node_here=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)
if [ "$node_here" = "$node_debian" ]; then
  say "this machine's Node.js is Debian's own ($node_here): the main run has tested it"
  exit 0
fi
# The Node.js on this machine that is not Debian's own: its package leaves apt's view of the
# system, and its files are taken out of the namespace's view.
foreign=()
[ -n "$node_here" ] && foreign=(nodejs)
awk -v RS= -v ORS='\n\n' -v drop="${foreign[*]}" '
  BEGIN { n = split(drop, d, " "); for (i = 1; i <= n; i++) skip["Package: " d[i]] = 1 }
  { split($0, lines, "\n"); if (!(lines[1] in skip)) print }' /var/lib/dpkg/status >"$work/status"

# Debian's archive first, whatever other sources this machine has.
printf 'Package: *\nPin: release o=Debian\nPin-Priority: 900\n' >"$work/preferences"
mkdir -p "$cache/archives/partial" "$work/apt"
apt_opts=(-q -o "Dir::State::status=$work/status" -o "Dir::Etc::preferences=$work/preferences"
  -o "Dir::Etc::preferencesparts=$work/none" -o "Dir::Cache=$work/apt"
  -o "Dir::Cache::archives=$cache/archives" -o Debug::NoLocking=1 --no-install-recommends)
# Only what is missing: naming an installed package would upgrade it.
packages=()
for p in $(./scripts/install-deps.sh --list); do
  if [[ " ${foreign[*]} " == *" $p "* ]] ||
    ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    packages+=("$p")
  fi
done
apt-get "${apt_opts[@]}" -s install "${packages[@]}" >"$work/plan" 2>&1 ||
  { cat "$work/plan"; say "apt could not plan the packages"; exit 1; }
# The .deb files of the plan, as apt names them: package_version_arch.deb, with ':' as %3a.
sed -nE 's/^Inst ([^ ]+) (\[[^]]*\] )?\(([^ ]+) .*\[([^]]+)\].*/\1_\3_\4.deb/p' "$work/plan" |
  sed 's/:/%3a/g' | sort >"$work/debs"
key=$(sha256sum <"$work/debs" | cut -c1-16)
tree="$cache/$key"
if [ ! -e "$tree/.done" ]; then
  say "fetching $(wc -l <"$work/debs") packages, among them" "$(grep -E '^(nodejs|npm)_' "$work/debs" | tr '\n' ' ')"
  fetch() { apt-get "${apt_opts[@]}" -y --download-only install "${packages[@]}" >"$work/fetch" 2>&1; }
  # Package lists older than the archive name files that are gone: read them again once.
  fetch || { as_root apt-get update -q >/dev/null && fetch; } ||
    { cat "$work/fetch"; say "apt could not fetch the packages"; exit 1; }
  rm -rf "$tree.part" && mkdir -p "$tree.part/usr"
  while read -r deb; do dpkg-deb -x "$cache/archives/$deb" "$tree.part"; done <"$work/debs"
  cp "$work/debs" "$tree.part/.done"
  rm -rf "$tree" && mv "$tree.part" "$tree"
  # The unpacked tree is what is kept, and only that of the latest plan.
  rm -f "$cache/archives/"*.deb
  find "$cache" -mindepth 1 -maxdepth 1 -type d -not -name archives -not -name "$key" -exec rm -rf {} +
fi

# In the namespace: this machine's /usr without the other Node.js (taken out in a writable layer
# on a tmpfs) under Debian's files; then the checks as the calling user, with a Debian user's PATH.
for p in "${foreign[@]}"; do dpkg -L "$p"; done >"$work/hidden"
ls -d /usr/local/bin/{node,nodejs,npm,npx,corepack} /usr/local/lib/node_modules >>"$work/hidden" 2>/dev/null || true
mkdir "$work/layer"
inner=$(cat <<'EOF'
set -euo pipefail
mount -t tmpfs tmpfs "$WORK/layer" -o mode=755
mkdir "$WORK/layer/upper" "$WORK/layer/work"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$WORK/layer/upper,workdir=$WORK/layer/work" /usr
# Files first, then the folders that are left empty, deepest first.
grep '^/usr/' "$WORK/hidden" | sort -r >"$WORK/hidden.usr" || true
xargs -r -d '\n' rm -f -- <"$WORK/hidden.usr" 2>/dev/null || true
xargs -r -d '\n' rmdir --ignore-fail-on-non-empty -- <"$WORK/hidden.usr" 2>/dev/null || true
mount -t overlay overlay -o "lowerdir=$TREE/usr:/usr" /usr
export PATH=/usr/local/bin:/usr/bin:/bin
as_user() {
  if [ "$USER_ID" -eq 0 ]; then "$@"; else setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --init-groups "$@"; fi
}
as_user bash -euo pipefail -c '
  echo "test-debian-node: node $(node --version), npm $(npm --version)"
  for dir in tests/e2e viewer; do
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  done
  (cd viewer && npm test --silent && npm run build --silent)
  cd "$BUILD_DIR" && ctest --output-on-failure --timeout 600 -R "$BROWSER_TESTS"
'
EOF
)
as_root unshare --mount true ||
  { say "cannot make a mount namespace here (it needs root, or sudo)"; exit 1; }
say "running with Debian's Node.js in a private mount namespace"
as_root env TREE="$tree" WORK="$work" USER_ID="$(id -u)" GROUP_ID="$(id -g)" HOME="$HOME" \
  BUILD_DIR="$build_dir" BROWSER_TESTS="$browser_tests" \
  unshare --mount --propagation private bash -c "cd '$root_dir' && $inner"
