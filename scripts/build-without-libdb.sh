#!/bin/sh
# Builds the tool, the library and the NSS module where no Berkeley DB
# header or library is in reach (hidden in a mount namespace of their own),
# runs the tool, and shows that nothing built names libdb. Needs root.
# Usage: sh scripts/build-without-libdb.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
# Run again as "--private BUILD LIBDIR" in a mount namespace of its own.
if [ "${1:-}" = --private ]; then
  build="$2"
  libdir="$3"
  # Whiteouts: the files are absent under the overlays.
  for f in /usr/include/db.h /usr/include/db_185.h; do
    [ -e "$f" ] && mknod "$build/hide/inc/${f##*/}" c 0 0
  done
  for f in "$libdir"/libdb.* "$libdir"/libdb-*; do
    [ -e "$f" ] && mknod "$build/hide/lib/${f##*/}" c 0 0
  done
  mount -t overlay overlay -o "lowerdir=/usr/include,upperdir=$build/hide/inc,workdir=$build/hide/inc-work" /usr/include
  mount -t overlay overlay -o "lowerdir=$libdir,upperdir=$build/hide/lib,workdir=$build/hide/lib-work" "$libdir"
  if [ -e /usr/include/db.h ] || ls "$libdir"/libdb-*.so* >/dev/null 2>&1; then
    echo "Berkeley DB is still in reach" >&2
    exit 1
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPORTDEX_SYSCONFDIR="$build/etc" >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target portdex_tool portdex portdex_nss >/dev/null
  "$build/tool/portdex" /etc/services 2>/dev/null
  exit 0
fi
build="${1:-build-nolibdb}"
rm -rf "$build"
mkdir -p "$build/hide/inc" "$build/hide/inc-work" "$build/hide/lib" "$build/hide/lib-work" \
  "$build/etc"
build="$(cd "$build" && pwd)"
libdir="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
# The overlays must reach no other namespace. Where / is not a mount point
# (a chroot), its mount is out of sight and cannot be made private, and a
# mount on it would reach its peers: / is bound instead over a mount point
# below it, made private first, and the copy, private too, entered.
# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m --propagation unchanged sh -eu -c '
  cd "$1"
  if mount --make-rprivate / 2>/dev/null; then
    exec sh scripts/build-without-libdb.sh --private "$2" "$3"
  fi
  for below in /proc /dev /run /sys /tmp ""; do
    if [ -n "$below" ] && mount --make-rprivate "$below" 2>/dev/null; then break; fi
  done
  if [ -z "$below" ]; then
    echo "/ is not a mount point, and nothing is mounted below it to bind it over" >&2
    exit 1
  fi
  mount --rbind / "$below"
  mount --make-rprivate "$below"
  exec chroot "$below" sh -eu -c "cd \"\$0\" && exec sh scripts/build-without-libdb.sh --private \"\$1\" \"\$2\"" \
    "$1" "$2" "$3"
' sh "$PWD" "$build" "$libdir"
status=0
for bin in "$build/tool/portdex" "$build/nss/libnss_portdex.so.2"; do
  if readelf -d "$bin" | grep NEEDED | grep -q libdb; then
    echo "$bin needs libdb" >&2
    status=1
  fi
done
if nm "$build/libportdex.a" | grep -q ' U \(db_\|__db\)'; then
  echo "libportdex.a refers to libdb" >&2
  status=1
fi
if grep -q -- '-ldb' "$build/portdex.pc"; then
  echo "portdex.pc names libdb" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "built and ran without Berkeley DB: nothing built needs it"
exit "$status"
