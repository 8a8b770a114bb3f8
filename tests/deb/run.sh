#!/usr/bin/env bash
# The Debian packages: builds them (source and binaries) from a copy of the
# tree's files (tracked and untracked, never ignored ones), checks them with
# lintian and runs the module's nsswitch.conf edits over a table of lines in
# a scratch root, and checks the systemd units with systemd-analyze.
#
# With PORTDEX_DEB_BOOT=1, as root, it boots Debian 12 in a debootstrap root
# and tests them there under systemd, with the source's autopkgtests
# (tests/deb/boot.sh).
#
# With PORTDEX_DEB_HOST=1 (and nothing else: CI=true is no licence), as
# root, it then installs them on this host, upgrades the module from a
# stand-in for 1.0.0, fires the /etc/services trigger with the README's
# commands, removes them and purges them with the README's command. That
# part changes /etc/nsswitch.conf and /etc/services for a while (and puts
# them back byte for byte, also when a check fails): run it only on a
# disposable machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
sh scripts/deps.sh deb

# shellcheck source=tests/deb/check.sh
. tests/deb/check.sh

# quiet COMMAND...: runs the command with its output in a log, shown only if
# it fails (and then the run ends).
quiet() {
  if ! "$@" >"$work/quiet.log" 2>&1; then
    cat "$work/quiet.log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}

# readme_block FIRST: the README's indented command block whose first line
# begins with FIRST, without its indent.
readme_block() {
  awk -v first="    $1" '
    index($0, first) == 1 { inside = 1 }
    inside && !/^    / { exit }
    inside { print substr($0, 5) }' README.md
}

work=$(mktemp -d)
# apt reads the local packages as its unprivileged user.
chmod 755 "$work"
host_changed=0
cleanup() {
  if [ "$host_changed" = 1 ]; then restore_host; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build -----------------------------------------------------------------

mkdir "$work/portdex"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$work/portdex"
# The source package too, so that lintian sees debian/ itself.
if ! (cd "$work/portdex" && dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "FAIL: dpkg-buildpackage" >&2
  exit 1
fi
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
packages=(portdex libnss-portdex libportdex-dev)
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_${version}_${arch}.deb"); done

lint() { lintian --fail-on error,warning "$work/portdex_${version}_${arch}.changes"; }
check "lintian reports no error or warning" lint
readme_installs_this_version() {
  [ "$(readme_block "apt install ../")" = \
    "apt install ../portdex_${version}_*.deb ../libnss-portdex_${version}_*.deb ../libportdex-dev_${version}_*.deb" ]
}
check "the README installs the packages of version $version" readme_installs_this_version

# --- The module's nsswitch.conf edits, in a scratch root -------------------

dpkg-deb -e "$work/libnss-portdex_${version}_${arch}.deb" "$work/ctl"
root=$work/root
conf=$root/etc/nsswitch.conf

# maint SCRIPT ARGS...: a maintainer script of libnss-portdex on the root.
maint() {
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=libnss-portdex \
    DPKG_MAINTSCRIPT_PACKAGE_INSTCOUNT="${instcount:-0}" sh "$work/ctl/$1" "${@:2}"
}

# A file around the services line: a trailing blank on another line, a
# commented services line and no newline at the end, all of which must
# survive every edit.
nsswitch_with() {
  printf '# nsswitch.conf\nhosts:          files dns \n%s\n#services:      files\nnetgroup:       nis' "$1"
}

fresh_root() {
  rm -rf "$root"
  mkdir -p "$root/etc"
}

same_as() { cmp -s <(nsswitch_with "$1") "$conf"; }

# services line before; after installation; after removal.
edit_case() {
  fresh_root
  nsswitch_with "$1" >"$conf"
  maint preinst install
  maint postinst configure ""
  check "install: '$1' became '$2'" same_as "$2"
  maint postinst configure "$version"
  check "a second configure leaves '$2'" same_as "$2"
  maint postrm remove
  check "remove: '$2' became '$3'" same_as "$3"
  maint postrm purge
  check "purge after remove leaves '$3'" same_as "$3"
}

# The words postinst writes before files.
w='portdex [NOTFOUND=return]'
edit_case 'services:       db files' "services:       db $w files" 'services:       db files'
edit_case 'services:       files' "services:       $w files" 'services:       files'
edit_case 'services:files' "services:$w files" 'services:files'
edit_case 'services: db files   ' "services: db $w files   " 'services: db files   '
edit_case $'services:\tfiles\tdb' $'services:\t'"$w"$' files\tdb' $'services:\tfiles\tdb'
edit_case 'services: files # local' "services: $w files # local" 'services: files # local'
edit_case 'services: files#local' "services: $w files#local" 'services: files#local'
edit_case 'services: files [NOTFOUND=return] db' "services: $w files [NOTFOUND=return] db" \
  'services: files [NOTFOUND=return] db'
edit_case 'services: files[UNAVAIL=return] db' "services: $w files[UNAVAIL=return] db" \
  'services: files[UNAVAIL=return] db'
# Without files nothing follows the module, and it takes no action.
edit_case 'services: db' 'services: db portdex' 'services: db'
edit_case 'services: db   ' 'services: db portdex   ' 'services: db   '
edit_case 'services: db # no files' 'services: db portdex # no files' 'services: db # no files'
edit_case 'services: nisfiles files' "services: nisfiles $w files" 'services: nisfiles files'
edit_case 'services: myportdex files' "services: myportdex $w files" 'services: myportdex files'
edit_case 'services: files # portdex later' "services: $w files # portdex later" \
  'services: files # portdex later'
# A line that names portdex already (the package's own line, or the
# administrator's word) is left as it is; removal takes the word out with
# its action.
edit_case "services:       db $w files" "services:       db $w files" 'services:       db files'
edit_case 'services: portdex files' 'services: portdex files' 'services: files'
edit_case 'services: files portdex [NOTFOUND=return] db' 'services: files portdex [NOTFOUND=return] db' \
  'services: files db'

# upgrade_case FROM BEFORE AFTER REMOVED: the services line BEFORE an
# upgrade from version FROM; AFTER it; REMOVED after a removal then.
upgrade_case() {
  fresh_root
  nsswitch_with "$2" >"$conf"
  maint preinst upgrade "$1"
  maint postinst configure "$1"
  check "upgrade from $1: '$2' became '$3'" same_as "$3"
  maint postinst configure "$1"
  check "upgrade from $1: configured again, '$3' stays" same_as "$3"
  maint postrm remove
  check "upgrade from $1, then remove: '$3' became '$4'" same_as "$4"
}

# 1.0.0 wrote "portdex " before files: that line gains the action, and
# nothing else of it changes.
upgrade_case 1.0.0 'services:       db portdex files' "services:       db $w files" 'services:       db files'
upgrade_case 1.0.0 'services: portdex files # portdex files' "services: $w files # portdex files" \
  'services: files # portdex files'
upgrade_case 1.0.0 $'services:\tdb\tportdex files\t' $'services:\tdb\t'"$w"$' files\t' $'services:\tdb\tfiles\t'
upgrade_case 1.0.0 $'services: portdex\tfiles[UNAVAIL=return] db' \
  $'services: '"$w"$'\tfiles[UNAVAIL=return] db' 'services: files[UNAVAIL=return] db'
upgrade_case 1.0.0 'services:portdex files' "services:$w files" 'services:files'
upgrade_case 1.0.0 'services: db portdex' 'services: db portdex' 'services: db'
# Lines edited by hand since: left as they are.
upgrade_case 1.0.0 'services: portdex db files' 'services: portdex db files' 'services: db files'
upgrade_case 1.0.0 'services: db portdex [UNAVAIL=return] files' 'services: db portdex [UNAVAIL=return] files' \
  'services: db files'
upgrade_case 1.0.0 'services: files portdex' 'services: files portdex' 'services: files'
upgrade_case 1.0.0 'services: db files' 'services: db files' 'services: db files'
upgrade_case 1.0.0 "services:       db $w files" "services:       db $w files" 'services:       db files'
# From this version on, an action taken out by hand stays out.
upgrade_case "$version" 'services: db portdex files' 'services: db portdex files' 'services: db files'

# An upgrade (no preinst install) leaves a line without the word alone.
fresh_root
nsswitch_with 'services: files' >"$conf"
maint preinst upgrade "$version"
maint postinst configure "$version"
check "an upgrade does not add the word" same_as 'services: files'

# Installed again after a removal (of this version or of 1.0.0, whose
# configuration files dpkg still knows), the module gets its words back,
# once.
for removed in "$version" 1.0.0; do
  fresh_root
  nsswitch_with 'services: files' >"$conf"
  maint preinst install
  maint postinst configure ""
  maint postrm remove
  maint preinst install "$removed"
  maint postinst configure "$removed"
  check "installed again after a removal of $removed, the words are back once" same_as "services: $w files"
done

# While another architecture's module is installed, the word stays.
fresh_root
nsswitch_with "services: $w files" >"$conf"
instcount=1 maint postrm remove
check "removal keeps the word for another architecture's module" same_as "services: $w files"

# No services line: the file stays as it is, and postinst says so.
fresh_root
printf 'hosts: files dns\n' >"$conf"
maint preinst install
maint postinst configure "" 2>"$work/stderr"
check "no services line: nothing changes" cmp -s <(printf 'hosts: files dns\n') "$conf"
check "no services line: postinst says so" grep -q 'no services line' "$work/stderr"
check "no services line: the marker is gone" test ! -e "$conf.nss.libnss-portdex-will-install"

# No nsswitch.conf: none is made.
fresh_root
maint preinst install
maint postinst configure ""
maint postrm purge
check "no nsswitch.conf: none is made" test ! -e "$conf"

# A symlinked nsswitch.conf stays a link; its target is edited.
fresh_root
nsswitch_with 'services: files' >"$root/etc/nsswitch.target"
ln -s nsswitch.target "$conf"
maint preinst install
maint postinst configure ""
linked() { test -L "$conf" && same_as "$1"; }
check "a symlinked nsswitch.conf stays a link and gains the words" linked "services: $w files"
maint postrm remove
check "a symlinked nsswitch.conf loses the word again" linked 'services: files'

# --- The systemd units, checked without a running systemd ------------------

# systemd-analyze reads the units as the package ships them, in a root that
# holds the package's files (the service's ExecStart among them) and this
# host's own units (the targets they name); MANPATH finds the pages their
# Documentation= names in the package. Any message is a fault: verify only
# warns about an unknown key or a bad value.
unitroot=$work/unitroot
dpkg-deb -x "$work/portdex_${version}_${arch}.deb" "$unitroot"
mkdir -p "$unitroot/lib/systemd/system"
cp -R -n /lib/systemd/system/. "$unitroot/lib/systemd/system/"
verify_units() {
  local out
  if out=$(MANPATH="$unitroot/usr/share/man" systemd-analyze verify --root="$unitroot" \
    /lib/systemd/system/portdex.path /lib/systemd/system/portdex.service 2>&1) && [ -z "$out" ]; then
    return 0
  fi
  printf '%s\n' "$out" >&2
  return 1
}
check "systemd-analyze verify accepts both units without a word" verify_units

# --- On a booted Debian 12 -------------------------------------------------

# A root of its own, made with debootstrap, in which systemd runs as PID 1:
# nothing of this host changes, but it takes Debian's mirror and a few
# minutes, so only its own setting runs it.
if [ "${PORTDEX_DEB_BOOT:-0}" = 1 ]; then
  mkdir "$work/source"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$work/source"
  # At most 20 minutes, however the mirror answers; its trap cleans up.
  check "the packages on a booted Debian 12 (tests/deb/boot.sh)" \
    timeout 1200 bash tests/deb/boot.sh "$work" "$work/source"
else
  echo "deb: skipping the booted Debian 12 (set PORTDEX_DEB_BOOT=1, as root, with Debian's mirror in reach)"
fi

# --- Install, trigger, remove and purge on this host -----------------------

restore_host() {
  # dpkg, unlike apt, purges packages that are removed or gone.
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  # With their times, which an edit and a restore would otherwise leave new.
  cmp -s "$work/nsswitch.conf.before" /etc/nsswitch.conf ||
    cp "$work/nsswitch.conf.before" /etc/nsswitch.conf
  touch -r "$work/nsswitch.conf.before" /etc/nsswitch.conf
  cmp -s "$work/services.before" /etc/services || cp "$work/services.before" /etc/services
  touch -r "$work/services.before" /etc/services
}

# Only the project's own setting lets the test touch the host: CI=true is
# set by many CI systems on machines that are not disposable.
if [ "${PORTDEX_DEB_HOST:-0}" != 1 ]; then
  echo "deb: skipping the install cycle on this host (set PORTDEX_DEB_HOST=1 on a disposable machine)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "deb: the install cycle needs root" >&2
  failed=$((failed + 1))
else
  export DEBIAN_FRONTEND=noninteractive
  cp -p /etc/nsswitch.conf "$work/nsswitch.conf.before"
  cp -p /etc/services "$work/services.before"
  host_changed=1
  wants=/etc/systemd/system/paths.target.wants/portdex.path
  # Every path the packages ship, and those of them the host had before.
  for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
    sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | sort -u >"$work/paths"
  existing_paths() {
    local path
    while IFS= read -r path; do
      if [ -e "$path" ] || [ -L "$path" ]; then printf '%s\n' "$path"; fi
    done <"$work/paths"
  }
  existing_paths >"$work/paths.before"
  old_line=$(grep '^services:' "$work/nsswitch.conf.before")

  quiet apt-get install -y -q "${debs[@]}"
  check "the database is built, mode 0444" test "$(stat -c %a /etc/services.db 2>/dev/null)" = 444
  # line_gained_words FILE: the services line of FILE is the one before with
  # "portdex [NOTFOUND=return] " before files, and no other line changed.
  line_gained_words() {
    local new
    new=$(grep '^services:' "$1")
    [ "$(diff "$work/nsswitch.conf.before" "$1" | grep -c '^[<>]')" = 2 ] &&
      [ "${new/"portdex [NOTFOUND=return] files"/files}" = "$old_line" ] &&
      [ "$(grep -o -w portdex <<<"$new" | wc -l)" = 1 ]
  }
  check "the services line gained 'portdex [NOTFOUND=return]' before files, and nothing else changed" \
    line_gained_words /etc/nsswitch.conf
  # answers PORT/PROTO GETENT-ARGS...: getent prints an entry of that port.
  answers() {
    local port=$1
    shift
    getent "$@" | grep -E "^[^[:space:]]+[[:space:]]+$port([[:space:]]|\$)" >/dev/null
  }
  check "getent -s portdex services www answers" answers 80/tcp -s portdex services www
  check "getent services www answers through nsswitch.conf" answers 80/tcp services www
  check "an alias is answered with the official name, as files gives it" \
    test "$(getent -s portdex services www | awk '{print $1}')" = "$(getent -s files services www | awk '{print $1}')"
  # Under the old line files listed every entry again after the module.
  listed_once() {
    local all module
    all=$(getent services | sort)
    module=$(getent -s portdex services | sort)
    [ -n "$module" ] && [ "$all" = "$module" ] && [ -z "$(uniq -d <<<"$all")" ]
  }
  check "getent services lists each entry once, as the module lists it" listed_once
  # Every entry files has, looked up through nsswitch.conf by name and by
  # port with its protocol, is files' own answer.
  keyed_as_files() {
    local name port rest key differ=0
    while read -r name port rest; do
      for key in "$name/${port#*/}" "$port"; do
        if [ "$(getent services "$key")" != "$(getent -s files services "$key")" ]; then
          echo "getent services $key differs from files" >&2
          differ=1
        fi
      done
    done < <(getent -s files services)
    return "$differ"
  }
  check "every keyed lookup of files' entries answers as files does" keyed_as_files
  check "the path unit is enabled" test -L "$wants"
  cp /etc/nsswitch.conf "$work/nsswitch.conf.installed"

  # shellcheck disable=SC2046 # the flags are words
  cc -std=c11 examples/services_lookup.c $(pkg-config --cflags --libs portdex) -o "$work/lookup"
  check "a C program built through pkg-config reads the database" \
    test "$("$work/lookup" smtp/tcp)" = "smtp 25/tcp mail"

  quiet apt-get install -y -q --reinstall "${debs[@]}"
  check "reinstalling adds the words no second time" cmp -s "$work/nsswitch.conf.installed" /etc/nsswitch.conf

  # The trigger, fired by hand with the README's commands, as a netbase
  # upgrade fires it. Where systemd runs, its path unit would rebuild the
  # database first: it rests meanwhile.
  trigger_commands=$(readme_block dpkg-trigger)
  check "the README says how to fire the trigger" test -n "$trigger_commands"
  fire_trigger() { quiet bash -euo pipefail -c "$trigger_commands"; }
  booted=0
  if [ -d /run/systemd/system ]; then booted=1; fi
  if [ "$booted" = 1 ]; then quiet systemctl stop portdex.path; fi
  # The module trusts the database only while its time is the ctime of
  # /etc/services, which the tool records there.
  trusted() { test "$(stat -c %.9Y /etc/services.db)" = "$(stat -c %.9Z /etc/services)"; }
  check "the installed database is trusted" trusted
  # A new entry, and a line without a protocol, which files reads and the
  # module skips.
  printf 'portdex-ci-probe\t64999/tcp\nportdex-ci-bare\t64998\n' >>/etc/services
  check "the edit makes the database stale" test "$(trusted && echo yes)" = ""
  # The database itself is read through the library: the module answers
  # from the edited file until the rebuild, so it would find the entry now.
  check "before the trigger the database lacks the new entry" \
    test "$("$work/lookup" portdex-ci-probe/tcp 2>/dev/null || true)" = ""
  check "meanwhile the module answers from the edited file" \
    answers 64999/tcp -s portdex services portdex-ci-probe
  fire_trigger
  check "the trigger rebuilt the database with the new entry" \
    test "$("$work/lookup" portdex-ci-probe/tcp)" = "portdex-ci-probe 64999/tcp"
  check "the module answers it from the database" answers 64999/tcp -s portdex services portdex-ci-probe
  check "the rebuilt database is trusted" trusted
  check "files reads the line without a protocol" answers 64998/ -s files services portdex-ci-bare
  check "and through nsswitch.conf too: the database does not vouch for that line, so files is asked" \
    answers 64998/ services portdex-ci-bare
  cp "$work/services.before" /etc/services
  fire_trigger
  check "/etc/services is back as it was" cmp -s "$work/services.before" /etc/services
  check "the trigger rebuilt the database without it" \
    test "$("$work/lookup" portdex-ci-probe/tcp 2>/dev/null || true)" = ""
  check "and the module no longer finds it" \
    test "$(getent -s portdex services portdex-ci-probe || true)" = ""
  check "the rebuilt database is mode 0444" test "$(stat -c %a /etc/services.db)" = 444
  # And as netbase itself fires it, reinstalled (when the archive still has
  # the installed version).
  if (cd "$work" && apt-get download -q netbase >/dev/null 2>&1); then
    db_id() { stat -c '%i %y' /etc/services.db; }
    before_id=$(db_id)
    quiet dpkg -i --force-confold "$work"/netbase_*.deb
    check "reinstalling netbase rebuilds the database" test "$(db_id)" != "$before_id"
    check "and the module trusts it" trusted
    check "reinstalling netbase leaves /etc/services as it was" cmp -s "$work/services.before" /etc/services
  else
    echo "deb: netbase cannot be downloaded here; its reinstall is not tried"
  fi

  # Once /etc/services is gone (netbase purged), the database goes too.
  mv /etc/services "$work/services.moved"
  fire_trigger
  check "without /etc/services the trigger removes the database" test ! -e /etc/services.db
  mv "$work/services.moved" /etc/services
  fire_trigger
  check "with /etc/services back the trigger builds it again" test -e /etc/services.db
  if [ "$booted" = 1 ]; then quiet systemctl start portdex.path; fi

  # Without the tool, nothing keeps the database current: it goes, and the
  # module answers from /etc/services.
  quiet apt-get remove -y -q portdex
  check "removing portdex removes the database" test ! -e /etc/services.db
  check "the module then answers from /etc/services" answers 80/tcp -s portdex services www

  quiet apt-get remove -y -q libnss-portdex libportdex-dev
  check "remove: nsswitch.conf is byte for byte as before" cmp -s "$work/nsswitch.conf.before" /etc/nsswitch.conf

  # The README's purge, which apt's would not be after a removal: it purges
  # what dpkg still knows of the three, and says nothing.
  purge_commands=$(readme_block "dpkg-query -W")
  # purge_selects PACKAGE...: the README's purge would purge exactly these.
  purge_selects() {
    local chosen
    [[ $purge_commands == *"xargs -r dpkg --purge" ]] || return 1
    chosen=$(bash -euo pipefail -c "${purge_commands%dpkg --purge}echo" | tr ' ' '\n' | sed 's/:.*//' | sort)
    [ "$chosen" = "$(printf '%s\n' "$@" | sort)" ]
  }
  # The development files have no maintainer scripts: removed, they are
  # gone, and a purge that named them would warn.
  check "after the removal the README's purge chooses the tool and the module" \
    purge_selects portdex libnss-portdex
  # readme_purge: runs it, which must succeed without a word on its
  # standard error (dpkg's warnings go there; its progress is logged).
  readme_purge() {
    if bash -euo pipefail -c "$purge_commands" >"$work/purge.log" 2>"$work/purge.err" &&
      [ ! -s "$work/purge.err" ]; then
      return 0
    fi
    cat "$work/purge.err" >&2
    return 1
  }
  # host_as_before WHEN: after a purge, the host is as it was.
  host_as_before() {
    check "$1: nsswitch.conf is byte for byte as before" cmp -s "$work/nsswitch.conf.before" /etc/nsswitch.conf
    check "$1: no services.db or services.db.new is left" \
      test ! -e /etc/services.db -a ! -e /etc/services.db.new
    check "$1: no marker is left" test ! -e /etc/nsswitch.conf.nss.libnss-portdex-will-install
    check "$1: the path unit's link is gone" test ! -L "$wants"
    check "$1: getent services smtp still answers from files" answers 25/tcp services smtp
    none_left() { ! dpkg-query -W -f '${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -v '^un' >/dev/null; }
    check "$1: no portdex package is left" none_left
    paths_as_before() { existing_paths | diff "$work/paths.before" - >&2; }
    check "$1: of the packages' paths, exactly those the host had before are there" paths_as_before
  }
  check "the README's purge after a removal of all three warns of nothing" readme_purge
  host_as_before "purge after removal"
  check "with nothing left the README's purge chooses nothing" purge_selects
  check "and does nothing, without a warning" readme_purge

  # An upgrade from 1.0.0, whose line was "portdex files": a package of
  # this module relabelled 1.0.0 stands in for it (its scripts run on
  # upgrade do nothing), under the line 1.0.0 wrote.
  dpkg-deb -R "$work/libnss-portdex_${version}_${arch}.deb" "$work/old"
  sed -i 's/^Version: .*/Version: 1.0.0/' "$work/old/DEBIAN/control"
  dpkg-deb -b "$work/old" "$work/libnss-portdex_1.0.0_${arch}.deb" >/dev/null
  quiet dpkg -i "$work/libnss-portdex_1.0.0_${arch}.deb"
  sed -E '/^services:/ s/([[:space:]:])files([[:space:][]|$)/\1portdex files\2/' \
    "$work/nsswitch.conf.before" >/etc/nsswitch.conf
  quiet dpkg -i "$work/libnss-portdex_${version}_${arch}.deb"
  check "an upgrade from 1.0.0 gives its line the action" line_gained_words /etc/nsswitch.conf
  # Then a mixed state: the module installed, the tool removed with its
  # configuration left, the development files never installed.
  quiet dpkg -i "$work/portdex_${version}_${arch}.deb"
  quiet dpkg -r portdex
  check "the README's purge chooses the installed module and the removed tool" \
    purge_selects portdex libnss-portdex
  check "and purges them without a warning" readme_purge
  host_as_before "purge of a mixed state"
  restore_host
  host_changed=0
fi

echo "deb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
