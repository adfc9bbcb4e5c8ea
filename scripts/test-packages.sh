#!/usr/bin/env bash
# Installs the packages wayfern and wayfern-server (from scripts/build-packages.sh) into a clean
# Debian 12 root, uses them there as an admin and a user would, and removes them again:
#  - apt installs both with the dependencies they declare;
#  - systemd-analyze verifies the installed unit;
#  - wayfern-server runs as its unit would (the unit's user, limits, capabilities and ExecStart
#    with the packaged configuration), in a network namespace of its own;
#  - the installed agent, started by a user without a display, comes on line with a setup file
#    made by the admin command, and one with a wrong key is refused in a way the packaged
#    fail2ban filter matches;
#  - remove keeps the configuration and the database, purge leaves nothing but the system user.
# The root comes from scripts/debian-root.sh; the downloaded packages stay in the cache folder
# for the next run. Needs root; without it the test is skipped.
#   scripts/test-packages.sh [DEB_DIR]      (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: skipped: installing into a Debian root needs root (chroot, mounts)"
  exit 0
fi

fail() {
  echo "test-packages: FAILED: $*" >&2
  exit 1
}

# Inside the private mount and process namespaces made below: the whole test.
if [ "${1:-}" = --inside ]; then
  root="$2" debs="$3" logs="$4" cache="$5"
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mkdir -p "$cache/apt/archives/partial" "$cache/apt/lists/partial"
  mount --bind "$cache/apt/archives" "$root/var/cache/apt/archives"
  mount --bind "$cache/apt/lists" "$root/var/lib/apt/lists"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/tmp/debs"
  cp "$debs"/wayfern_*.deb "$debs"/wayfern-server_*.deb "$root/tmp/debs/"

  # A user of the agent, and one whose setup file names a key the server never made.
  for user in ann bob; do in_root useradd --create-home --shell /bin/bash "$user"; done

  # The files of the root apart from apt's and dpkg's own records, and dpkg's changes of owner
  # and mode, to compare after the purge.
  snapshot() {
    in_root find / -xdev \( -path /tmp -o -path /var/lib/apt -o -path /var/cache -o \
      -path /var/lib/dpkg -o -path /var/log -o -path /home \) -prune -o -printf '%p %M %u %g\n' |
      sort
    in_root dpkg-statoverride --list | sed 's/^/statoverride: /'
  }

  echo "test-packages: installing the packages and their dependencies"
  in_root apt-get update -q >"$logs/apt.log"
  # First what the packages declare they need (without recommendations), from the archive, so
  # that the comparison after the purge sees the packages' own traces alone; and fail2ban, which
  # the server suggests, to check the filter the way a jail uses it.
  needs="$(for deb in "$root"/tmp/debs/*.deb; do dpkg-deb -f "$deb" Depends; done | paste -sd,)"
  needs="$needs, fail2ban"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends \
    "$needs" >>"$logs/apt.log" 2>&1 || fail "apt could not install \"$needs\"; see $logs/apt.log"
  snapshot >"$logs/before.txt"
  packages=()
  for deb in "$root"/tmp/debs/*.deb; do packages+=("/tmp/debs/${deb##*/}"); done
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${packages[@]}" >>"$logs/apt.log" 2>&1 ||
    fail "apt could not install the packages; see $logs/apt.log"
  rm -rf "$root/tmp/debs"

  # GStreamer loads these by name, so they come from the agent's own Depends, not from shlibs.
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  for plugin in app dtls nice rtpmanager srtp webrtc; do
    [ -f "$root/usr/lib/$multiarch/gstreamer-1.0/libgst$plugin.so" ] ||
      fail "the GStreamer plugin $plugin is not installed with the agent"
  done

  for file in /usr/share/man/man1/wayfern.1.gz /usr/share/man/man1/wayfern-server.1.gz \
    /usr/share/applications/wayfern.desktop; do
    [ -f "$root$file" ] || fail "$file is not installed"
  done
  for size in 16 24 32 48 64 256; do
    icon="/usr/share/icons/hicolor/${size}x$size/apps/wayfern.png"
    # A PNG file's width and height are 32-bit big-endian numbers from its 17th byte on.
    [ "$(od -An -tu4 --endian=big -j16 -N8 "$root$icon" 2>/dev/null | xargs)" = "$size $size" ] ||
      fail "$icon is not a picture of $size pixels"
  done

  echo "test-packages: checking the unit"
  # The manual page it names is checked above: the root has no man program.
  in_root systemd-analyze verify --man=no wayfern-server.service >"$logs/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$logs/verify.log")"
  [ ! -s "$logs/verify.log" ] || fail "systemd-analyze verify: $(cat "$logs/verify.log")"

  # The unit's own settings, so that the server runs as the unit says.
  unit="$root/lib/systemd/system/wayfern-server.service"
  setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
  service_user="$(setting User)" service_group="$(setting Group)"
  exec_start="$(setting ExecStart)" files="$(setting LimitNOFILE)"
  state="/var/lib/$(setting StateDirectory)"
  caps="$(setting AmbientCapabilities | tr 'A-Z ' 'a-z,' | sed 's/cap_//g; s/[a-z_][a-z_]*/+&/g')"

  read -r uid shell < <(in_root getent passwd "$service_user" | awk -F: '{print $3, $7}')
  [ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "postinst made no system user $service_user"
  [ "$shell" = /usr/sbin/nologin ] || fail "the system user $service_user has the shell $shell"
  [ "$(in_root stat -c '%U:%G %a' "$state")" = "$service_user:$service_group 750" ] ||
    fail "the state folder $state is $(in_root stat -c '%U:%G %a' "$state")"
  config=/etc/wayfern/server.json
  [ "$(in_root stat -c '%U:%G %a' "$config")" = "root:$service_group 640" ] ||
    fail "$config is $(in_root stat -c '%U:%G %a' "$config")"
  port="$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$root$config")"
  # A container may hold the hard limit below the unit's; the server copes with what it gets.
  if [ "$files" -gt "$(ulimit -Hn)" ]; then
    echo "test-packages: LimitNOFILE=$files is above this machine's hard limit; using $(ulimit -Hn)"
    files="$(ulimit -Hn)"
  fi

  echo "test-packages: running the server as its unit would, and the agent against it"
  # shellcheck disable=SC2086 # ExecStart is split into words as systemd splits it
  unshare --net bash -s <<INNER || fail "the server or the agent did not work; see $logs"
set -euo pipefail
$(declare -f in_root fail)
root="$root"
ip link set lo up
start() { # LOG COMMAND...: the command in the root, in the background; \$started is its pid
  local log="\$1"
  shift
  # exec, so that the pid is the program's own and signals reach it.
  (exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "\$@" \
    >"\$log" 2>&1) &
  started=\$!
}
start "$logs/server.log" HOME="$state" USER="$service_user" LOGNAME="$service_user" \
  SHELL="$shell" STATE_DIRECTORY="$state" prlimit --nofile="$files:$files" \
  setpriv --reuid="$service_user" --regid="$service_group" --init-groups \
  --inh-caps="-all,$caps" --ambient-caps="-all,$caps" --bounding-set="-all,$caps" \
  --no-new-privs $exec_start
server=\$started
wait_for() { # TEXT FILE PID: waits up to 20 s for the text in the file while the process runs
  for _ in \$(seq 200); do
    grep -qF -- "\$1" "\$2" 2>/dev/null && return 0
    kill -0 "\$3" 2>/dev/null || break
    sleep 0.1
  done
  fail "no \"\$1\" in \$2: \$(tail -n 5 "\$2" 2>/dev/null)"
}
wait_for "server: listening on" "$logs/server.log" \$server
[ "\$(in_root stat -c '%U %a' "$state/server.db")" = "$service_user 600" ] ||
  fail "the database is \$(in_root stat -c '%U %a' "$state/server.db")"

# The admin makes a setup file as the server's user, and hands it to ann.
in_root runuser -u "$service_user" -- wayfern-server create-access-key --config "$config" \
  --server "ws://127.0.0.1:$port/ws" --out /tmp/office.wayfern >/dev/null
install -o "\$(stat -c %u "$root/home/ann")" -m 0600 "$root/tmp/office.wayfern" \
  "$root/home/ann/office.wayfern"
rm "$root/tmp/office.wayfern"
printf '{"server":"ws://127.0.0.1:$port/ws","accessKey":"%s"}' 0123456789abcdef0123456789abcdef \
  >"$root/home/bob/wrong.wayfern"
chown "\$(stat -c %u "$root/home/bob")" "$root/home/bob/wrong.wayfern"

agent() { # USER FILE: the installed agent as a user without a display would start it
  local home="/home/\$1" id
  id="\$(stat -c %u "$root/home/\$1")"
  install -d -o "\$id" -m 0700 "$root/run/user/\$id"
  start "$logs/agent-\$1.out" HOME="\$home" USER="\$1" LOGNAME="\$1" \
    XDG_RUNTIME_DIR="/run/user/\$id" setpriv --reuid="\$1" --regid="\$1" --init-groups \
    wayfern --background "\$home/\$2"
}
version="\$(in_root setpriv --reuid=ann --regid=ann --init-groups wayfern --version)"
[ "\$version" = "\$(in_root dpkg-query -W -f '\${Version}' wayfern)" ] ||
  fail "wayfern --version says \$version"

agent ann office.wayfern
ann=\$started
wait_for "server: online" "$root/home/ann/.local/share/Wayfern/Wayfern.log" \$ann
wait_for "registered from 127.0.0.1 by access key" "$logs/server.log" \$server
[ ! -e "$root/home/ann/office.wayfern" ] || fail "the imported setup file was not deleted"

agent bob wrong.wayfern
bob=\$started
wait_for "refused a connection from 127.0.0.1 (bad-access-key)" "$logs/server.log" \$bob

for pid in \$ann \$bob; do
  kill -TERM \$pid
  code=0
  wait \$pid || code=\$?
  [ \$code -eq 0 ] || fail "an agent ended with \$code on SIGTERM"
done
kill -TERM \$server
code=0
wait \$server || code=\$?
[ \$code -eq 0 ] || fail "the server ended with \$code on SIGTERM"
# Once it has ended, nothing of the agents' is left: each removed its running.json.
for user in ann bob; do
  [ ! -e "$root/home/\$user/.local/share/Wayfern/running.json" ] ||
    fail "the agent of \$user left its running.json"
done
INNER

  # Each refusal the server logged is one the filter bans for, by the client's address; the
  # other lines are not.
  expected="$(sed -n 's/.*server: refused a connection from \([0-9.]*\) (bad-access-key)$/\1/p' \
    "$logs/server.log")"
  [ -n "$expected" ] || fail "the server logged no refusal"
  cp "$logs/server.log" "$root/tmp/server.log"
  banned="$(in_root fail2ban-regex -o ip /tmp/server.log wayfern-server)" ||
    fail "fail2ban-regex: $banned"
  [ "$banned" = "$expected" ] ||
    fail "the fail2ban filter found \"$banned\" where the server refused \"$expected\""

  echo "test-packages: removing and purging"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q wayfern wayfern-server \
    >>"$logs/apt.log"
  [ -f "$root$config" ] && [ -f "$root$state/server.db" ] ||
    fail "remove must keep the configuration and the database"
  # The agent has no configuration files: remove has already taken all of it.
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q wayfern-server >>"$logs/apt.log"
  snapshot >"$logs/after.txt"
  diff "$logs/before.txt" "$logs/after.txt" >"$logs/left.txt" ||
    fail "the purge left the root changed: $(head -n 20 "$logs/left.txt")"
  # Debian keeps a package's system user: files it owned may remain.
  in_root getent passwd "$service_user" >/dev/null || fail "the system user went with the purge"
  exit 0
fi

debs="$(realpath "${1:-build-deb}")"
ls "$debs"/wayfern_*.deb "$debs"/wayfern-server_*.deb >/dev/null ||
  fail "no packages in $debs: run scripts/build-packages.sh first"
cache="${WAYFERN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wayfern}"
tarball="$(WAYFERN_CACHE="$cache" ./scripts/debian-root.sh)"
work="$(mktemp -d /tmp/wayfern-packages.XXXXXX)"
logs="$debs/test-logs"
rm -rf "$logs"
mkdir -p "$work/root" "$logs"
# The mounts live in the namespace and end with it; the root's files go with the folder.
trap 'rm -rf --one-file-system "$work"' EXIT
tar -C "$work/root" -xzf "$tarball"
unshare --mount --propagation private --pid --fork \
  "$0" --inside "$work/root" "$debs" "$logs" "$cache"
echo "test-packages: passed"
