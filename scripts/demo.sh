#!/bin/sh
# The main job: build portdex, compile the machine's /etc/services (read
# only) into a database inside the build tree, and show what was stored.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
# A tree of its own: its tool and module look for their files inside it, so
# it must never be installed.
build="build-demo"
etc="$PWD/$build/etc"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPORTDEX_SYSCONFDIR="$etc"
cmake --build "$build" -j "$(nproc)"
mkdir -p "$etc"
"$build/tool/portdex" /etc/services
echo "built $etc/services.db from /etc/services"
db5.3_stat -d "$etc/services.db" | grep -E "Number of (keys|unique keys) in the tree" || true
printf "%s\n" "records (key => value, zero bytes shown as \\00), first ones in key order:"
db5.3_dump -p "$etc/services.db" | sed -n '/^HEADER=END/,/^DATA=END/p' | sed '1d;$d' |
  paste - - | head -n 12 | sed 's/^ *//; s/\t */ => /'
echo "lookups answered from that database by examples/services_lookup.c:"
for q in smtp/tcp mail/tcp domain 22/tcp 53/udp; do
  printf '  %-9s => ' "$q"
  "$build/examples/services_lookup" "$q" || echo "(not found)"
done
