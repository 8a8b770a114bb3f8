#!/bin/sh
# Installs the Debian packages that building and testing portdex need, when
# any is missing. Needs root (or sudo) only when something must be installed.
set -e
pkgs="g++ cmake make pkg-config db5.3-util netbase"
case "$1" in
  test) pkgs="$pkgs libdb5.3-dev googletest libgtest-dev libbenchmark-dev clang valgrind nmap-common libnss-db libclang-rt-14-dev perl" ;;
  boot) pkgs="$pkgs debootstrap util-linux" ;;
  deb) pkgs="$pkgs build-essential debhelper dpkg-dev libdb-dev libgtest-dev lintian systemd man-db" ;;
esac
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
run=""
[ "$(id -u)" -eq 0 ] || run="sudo"
export DEBIAN_FRONTEND=noninteractive
$run apt-get update
# shellcheck disable=SC2086
$run apt-get install -y --no-install-recommends $missing
