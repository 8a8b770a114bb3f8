#!/usr/bin/env bash
# The Debian packages on a booted Debian 12: makes a root with debootstrap,
# boots systemd in it as PID 1 of a PID and mount namespace of its own,
# installs the packages there and checks what systemd and dpkg do with them
# (the database built, the path unit rebuilding it after a hand edit, the
# dpkg trigger, an upgrade from 1.0.0, a removal and a purge that leave
# nsswitch.conf and /etc/services as they were), then runs the source's
# autopkgtests there.
#
#   bash tests/deb/boot.sh DEB-DIR SOURCE-DIR
#
# DEB-DIR holds the packages of this version (tests/deb/run.sh builds them
# and calls this with PORTDEX_DEB_BOOT=1), SOURCE-DIR the source tree they
# were built from. Needs root and Debian's mirror; changes nothing of this
# host but the cache. Every mount lives in the namespace, which goes with
# systemd: on every way out it is killed and the root removed.
#
# PORTDEX_BOOT_CACHE (default build-boot/ in the tree) keeps the packages
# debootstrap fetched and a tarball of the root it made, so that a second
# run makes the root in seconds; PORTDEX_BOOT_MIRROR overrides the mirror
# (by default the one this host's apt sources name for bookworm).
set -euo pipefail
cd "$(dirname "$0")/../.."
debs=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
packages=(portdex libnss-portdex libportdex-dev)

say() { echo "boot: $*"; }
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

if [ "$(id -u)" -ne 0 ]; then
  say "needs root" >&2
  exit 1
fi
sh scripts/deps.sh boot

# shellcheck source=tests/deb/check.sh
. tests/deb/check.sh

# --- The root ----------------------------------------------------------------

# The mirror this host's apt sources name for bookworm's main (deb822 or
# one-line), else Debian's own.
mirror() {
  local found
  found=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '
    /^$/ { if (deb && suite && uri != "") { print uri; exit } deb = suite = 0; uri = "" }
    /^Types:/ && / deb( |$)/ { deb = 1 }
    /^Suites:/ && / bookworm( |$)/ { suite = 1 }
    /^URIs:/ { uri = $2 }
    END { if (deb && suite && uri != "") print uri }' | head -n 1)
  if [ -z "$found" ]; then
    found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { sub(/\[[^]]*\][[:space:]]*/, ""); if ($3 == "bookworm") { print $2; exit } }')
  fi
  echo "${found:-http://deb.debian.org/debian}"
}

cache=${PORTDEX_BOOT_CACHE:-$PWD/build-boot}
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)
url=${PORTDEX_BOOT_MIRROR:-$(mirror)}
# systemd to boot; netbase for /etc/services; what the autopkgtests need,
# so that they install nothing more.
include=systemd,systemd-sysv,netbase,autopkgtest,build-essential,pkg-config,db5.3-util
tarball="$cache/root-$(printf '%s %s %s' "$url" "$include" "$arch" | sha256sum | cut -c1-16).tar"

work=$(mktemp -d /var/tmp/portdex-boot.XXXXXX)
root=$work/root
unshare_pid=
systemd_pid=

# Only what the namespace mounted was ever mounted there: nothing is left
# once its last process is gone. The root is removed only when no mount of
# this host's lies under it.
cleanup() {
  local status=$?
  if [ -n "$systemd_pid" ] && kill -0 "$systemd_pid" 2>/dev/null; then
    # poweroff, then, if systemd has not gone within 20 s, a kill, which
    # takes every process of the namespace with it.
    kill -s RTMIN+4 "$systemd_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$systemd_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -s KILL "$systemd_pid" 2>/dev/null || true
  fi
  if [ -n "$unshare_pid" ]; then wait "$unshare_pid" 2>/dev/null || true; fi
  if awk -v root="$root" 'index($5, root) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    say "something is still mounted under $root: left in place" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_root() {
  if [ -s "$tarball" ]; then
    mkdir "$root"
    tar -x -C "$root" -f "$tarball"
    say "root unpacked from $tarball ($(elapsed))"
    return 0
  fi
  say "making a bookworm root from $url with debootstrap"
  if ! timeout 600 debootstrap --variant=minbase --include="$include" --cache-dir="$cache/debs" \
    bookworm "$root" "$url" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    return 1
  fi
  # A stock Debian 12 line, as the installer writes it.
  if ! grep -q '^services:' "$root/etc/nsswitch.conf"; then
    say "the new root's nsswitch.conf has no services line" >&2
    return 1
  fi
  rm -f "$root"/var/cache/apt/archives/*.deb
  tar -c -C "$root" -f "$tarball.new" . && mv "$tarball.new" "$tarball"
  say "root made ($(elapsed))"
}
if ! make_root; then
  say "cannot make the root (see above)" >&2
  exit 1
fi

# --- Boot --------------------------------------------------------------------

# The root bound onto itself, so that it is a mount point, with /proc, /sys,
# /dev and a tmpfs /run; the container variable tells systemd it is not on
# real hardware. systemd-nspawn would need another cgroup layout.
cat >"$work/boot" <<'EOF'
set -eu
root=$1
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
exec chroot "$root" /usr/bin/env container=other /lib/systemd/systemd --system
EOF
# Should this script be killed outright, unshare dies with it and takes
# systemd, and with it the namespace, along.
setpriv --pdeathsig KILL unshare --kill-child -p -f -m --propagation private \
  sh "$work/boot" "$root" >"$work/systemd.log" 2>&1 &
unshare_pid=$!
for _ in $(seq 50); do
  systemd_pid=$(tr -d ' ' <"/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null || true)
  [ -n "$systemd_pid" ] && break
  sleep 0.1
done
if [ -z "$systemd_pid" ]; then
  cat "$work/systemd.log" >&2
  say "systemd did not start" >&2
  exit 1
fi

# in_root COMMAND...: runs it in the booted system, as one of its own
# processes would run (its root, namespaces and a clean environment),
# within two minutes (IN_ROOT_TIMEOUT seconds).
in_root() {
  timeout "${IN_ROOT_TIMEOUT:-120}" nsenter -t "$systemd_pid" -m -p -r -w -- /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# quiet COMMAND...: in the root, its output shown only when it fails.
quiet() {
  if ! in_root "$@" >"$work/quiet.log" 2>&1; then
    cat "$work/quiet.log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}

state=
for _ in $(seq 120); do
  state=$(in_root systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.5
done
case "$state" in
  running) say "systemd is running ($(elapsed))" ;;
  degraded)
    say "systemd is running, degraded ($(elapsed)); failed units:"
    in_root systemctl --failed --no-legend --plain || true
    ;;
  *)
    say "systemd did not come up: '$state'" >&2
    in_root systemctl list-jobs --no-legend 2>/dev/null | head -n 20 >&2 || true
    exit 1
    ;;
esac

# --- Install -----------------------------------------------------------------

mkdir -p "$root/srv/portdex"
cp "$debs"/*_"${version}_${arch}".deb "$root/srv/portdex/"
cp -p "$root/etc/nsswitch.conf" "$work/nsswitch.conf.before"
cp -p "$root/etc/services" "$work/services.before"
old_line=$(grep '^services:' "$work/nsswitch.conf.before")
wants=$root/etc/systemd/system/paths.target.wants/portdex.path
new_debs=()
for p in "${packages[@]}"; do new_debs+=("/srv/portdex/${p}_${version}_${arch}.deb"); done

# trusted: the database is stamped with the status-change time of
# /etc/services, as the tool stamps one built from it.
trusted() {
  test -e "$root/etc/services.db" &&
    test "$(stat -c %.9Y "$root/etc/services.db")" = "$(stat -c %.9Z "$root/etc/services")"
}
# has_key KEY: the database holds the record of name/proto KEY. (grep
# reads to the end: under pipefail, grep -q would fail the pipeline when
# the dump, cut short, dies of SIGPIPE.)
has_key() { db5.3_dump -p "$root/etc/services.db" | grep -x " $1\\\\00" >/dev/null; }
# answers PORT/PROTO ARGS...: getent in the root prints an entry of that port.
answers() {
  local port=$1
  shift
  in_root getent "$@" | grep -E "^[^[:space:]]+[[:space:]]+$port([[:space:]]|\$)" >/dev/null
}
line_gained_words() {
  local new
  new=$(grep '^services:' "$root/etc/nsswitch.conf")
  [ "$(diff "$work/nsswitch.conf.before" "$root/etc/nsswitch.conf" | grep -c '^[<>]')" = 2 ] &&
    [ "${new/"portdex [NOTFOUND=return] files"/files}" = "$old_line" ]
}
unit_is() { test "$(in_root systemctl "$1" portdex.path 2>/dev/null || true)" = "$2"; }
# await SECONDS COMMAND...: polls until the command succeeds.
await() {
  local deadline=$(($(date +%s%N) / 1000000 + $1 * 1000))
  shift
  until "$@"; do
    [ "$(($(date +%s%N) / 1000000))" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

quiet apt-get update -q
quiet apt-get install -y -q "${new_debs[@]}"
say "installed ($(elapsed))"
check "install: the database is built, mode 0444" test "$(stat -c %a "$root/etc/services.db" 2>/dev/null)" = 444
check "install: the database is trusted" trusted
check "install: the services line gained the words, nothing else changed" line_gained_words
check "install: the path unit is enabled" unit_is is-enabled enabled
check "install: the path unit is active" unit_is is-active active
check "install: getent services smtp answers through nsswitch.conf" answers 25/tcp services smtp
check "install: the module answers by port" answers 25/tcp -s portdex services 25/tcp

# A hand edit: the path unit runs the service, which rebuilds the database.
in_root sh -c 'printf "portdex-boot-probe\t64997/tcp\n" >>/etc/services'
edited=$(date +%s%N)
if await 10 trusted && has_key portdex-boot-probe/tcp; then
  passed=$((passed + 1))
  say "the path unit rebuilt the database $((($(date +%s%N) - edited) / 1000000)) ms after the edit"
else
  failed=$((failed + 1))
  echo "FAIL: a hand edit is rebuilt by the path unit within 10 s" >&2
  in_root systemctl status --no-pager portdex.path portdex.service >&2 || true
fi
check "edit: the service ran once and succeeded" \
  test "$(in_root systemctl show -P Result portdex.service)" = success
check "edit: the new entry is answered through nsswitch.conf" answers 64997/tcp services portdex-boot-probe
cp "$work/services.before" "$root/etc/services.tmp"
in_root mv /etc/services.tmp /etc/services
check "edit undone by a rename: rebuilt without the entry" await 10 eval '! has_key portdex-boot-probe/tcp && trusted'
check "edit undone: the entry is no longer answered" eval '! answers 64997/tcp services portdex-boot-probe'

# The dpkg trigger, with the path unit stopped so that only dpkg rebuilds:
# netbase reinstalled, as an upgrade of it fires the trigger.
quiet systemctl stop portdex.path
netbase_deb=$(find "$cache/debs" -name 'netbase_*.deb' | head -n 1)
if [ -n "$netbase_deb" ]; then
  in_root sh -c 'printf "portdex-boot-trigger\t64996/tcp\n" >>/etc/services'
  check "trigger: the edit makes the database stale" eval '! trusted'
  cp "$netbase_deb" "$root/srv/portdex/netbase.deb"
  quiet dpkg -i --force-confold /srv/portdex/netbase.deb
  check "trigger: reinstalling netbase (its conffile kept) rebuilds the database" trusted
  check "trigger: the rebuilt database holds the edit" has_key portdex-boot-trigger/tcp
  cp "$work/services.before" "$root/etc/services"
fi
# And fired by hand with the README's commands.
quiet dpkg-trigger --no-await /etc/services
quiet dpkg --triggers-only portdex
check "trigger: fired by hand, it rebuilds the database" eval 'trusted && ! has_key portdex-boot-trigger/tcp'
quiet systemctl start portdex.path
check "trigger: the path unit is active again" unit_is is-active active

# host_as_before WHEN: the root is as it was before any package came.
root_as_before() {
  check "$1: nsswitch.conf is byte for byte as before" cmp -s "$work/nsswitch.conf.before" "$root/etc/nsswitch.conf"
  check "$1: /etc/services is byte for byte as before" cmp -s "$work/services.before" "$root/etc/services"
  check "$1: no services.db or services.db.new is left" \
    test ! -e "$root/etc/services.db" -a ! -e "$root/etc/services.db.new"
  check "$1: the path unit is enabled nowhere" test ! -e "$wants"
  check "$1: systemd runs no portdex unit" \
    test -z "$(in_root systemctl list-units --all --no-legend --plain 'portdex*' | grep -v 'not-found' || true)"
  check "$1: getent services smtp answers from files" answers 25/tcp services smtp
}
root_purged() {
  root_as_before "$1"
  # shellcheck disable=SC2016 # dpkg-query's format
  none_left() { ! in_root dpkg-query -W -f '${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -v '^un' >/dev/null; }
  check "$1: no portdex package is known to dpkg" none_left
  check "$1: no unit file of portdex is left" test -z "$(find "$root/etc/systemd" "$root/lib/systemd" -name 'portdex*')"
}

quiet apt-get remove -y -q "${packages[@]}"
quiet systemctl daemon-reload
root_as_before "remove"
quiet dpkg --purge "${packages[@]}"
quiet systemctl daemon-reload
root_purged "purge"
say "installed, edited, triggered, removed and purged ($(elapsed))"

# --- An upgrade from 1.0.0 ---------------------------------------------------

# Stand-ins for 1.0.0: these packages relabelled, installed under the line
# that 1.0.0 wrote ("portdex files"), then upgraded.
old_debs=()
for p in "${packages[@]}"; do
  dpkg-deb -R "$debs/${p}_${version}_${arch}.deb" "$work/old-$p"
  sed -i 's/^Version: .*/Version: 1.0.0/' "$work/old-$p/DEBIAN/control"
  dpkg-deb -b "$work/old-$p" "$root/srv/portdex/${p}_1.0.0_${arch}.deb" >/dev/null
  old_debs+=("/srv/portdex/${p}_1.0.0_${arch}.deb")
done
quiet dpkg -i "${old_debs[@]}"
sed -E '/^services:/ s/([[:space:]:])files([[:space:][]|$)/\1portdex files\2/' \
  "$work/nsswitch.conf.before" >"$root/etc/nsswitch.conf"
quiet dpkg -i "${new_debs[@]}"
check "upgrade from 1.0.0: the line gains the action, nothing else changes" line_gained_words
# shellcheck disable=SC2016 # dpkg-query's format
check "upgrade from 1.0.0: $version is installed" \
  test "$(in_root dpkg-query -W -f '${Version}' portdex)" = "$version"
check "upgrade from 1.0.0: the database is trusted" trusted
check "upgrade from 1.0.0: the path unit is enabled" unit_is is-enabled enabled
check "upgrade from 1.0.0: the path unit is active" unit_is is-active active
check "upgrade from 1.0.0: getent services smtp answers" answers 25/tcp services smtp
quiet dpkg -r "${packages[@]}"
quiet systemctl daemon-reload
root_as_before "remove after the upgrade"
quiet dpkg --purge "${packages[@]}"
quiet systemctl daemon-reload
root_purged "purge after the upgrade"
say "upgraded from 1.0.0, removed and purged ($(elapsed))"

# --- autopkgtest -------------------------------------------------------------

# The source's tests against these packages, on this booted system itself.
mkdir -p "$root/srv/portdex/source"
cp -R "$source_dir/." "$root/srv/portdex/source/"
if IN_ROOT_TIMEOUT=600 in_root autopkgtest --output-dir /srv/portdex/autopkgtest "${new_debs[@]}" \
  /srv/portdex/source/ -- null >"$work/autopkgtest.log" 2>&1; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  tail -n 40 "$work/autopkgtest.log" >&2
  echo "FAIL: autopkgtest" >&2
fi
sed -n '/@@@@ summary$/,/^autopkgtest \[/p' "$work/autopkgtest.log" | grep -v '^autopkgtest \[' || true
say "autopkgtest done ($(elapsed))"

say "$passed passed, $failed failed, in $(elapsed)"
[ "$failed" -eq 0 ]
