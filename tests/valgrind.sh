#!/bin/sh
# The whole test suite under valgrind memcheck, the tool included wherever a
# test starts it directly. Every test command runs under valgrind (the build
# directory's CMAKE_CROSSCOMPILING_EMULATOR); a memory error, or a leak that
# memcheck calls definite, indirect or possible, makes valgrind end that
# process with status 97 and print the report on its standard error, so the
# test fails and shows it. tests/valgrind.supp names what is kept on purpose
# and Berkeley DB's own unset bytes. Memory still reachable at exit (tables
# and buffers that live as long as the process) is not a leak; glibc's
# clean-up at exit is off, since it unloads the NSS module, whose tables
# then look lost.
#
#   tests/valgrind.sh [build-dir] [ctest arguments...]
#
# The crash test is left out: it SIGKILLs its children at moments timed for
# full speed. The concurrency test runs a few rounds only (PORTDEX_RACE_ROUNDS
# sets them): the lock does not depend on speed, and every round starts the
# tool two or four times. The damage test reads 10 damaged databases of
# each kind (PORTDEX_DAMAGE_VARIANTS), each in a child of its own. Programs
# of the system that tests start are not traced.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-valgrind}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
vg="$(command -v valgrind);-q;--leak-check=full;--errors-for-leak-kinds=definite,indirect,possible"
vg="$vg;--show-leak-kinds=definite,indirect,possible;--error-exitcode=97;--num-callers=30;--vgdb=no;--run-libc-freeres=no"
vg="$vg;--suppressions=$PWD/tests/valgrind.supp"
vg="$vg;--trace-children=yes;--trace-children-skip=/usr/*,/bin/*,/sbin/*"
# The NSS test runs itself again when LD_LIBRARY_PATH lacks the module's
# directory, through /proc/self/exe, which under valgrind is valgrind: set it.
export LD_LIBRARY_PATH="$build/nss"
export PORTDEX_RACE_ROUNDS="${PORTDEX_RACE_ROUNDS:-10}"
# The parity test compares every 50th lookup: files' scans are slow here.
export PORTDEX_PARITY_EVERY="${PORTDEX_PARITY_EVERY:-50}"
export PORTDEX_DAMAGE_VARIANTS="${PORTDEX_DAMAGE_VARIANTS:-10}"
# Tests that start a fresh process each round run 10 rounds.
export PORTDEX_FRESH_ROUNDS="${PORTDEX_FRESH_ROUNDS:-10}"
cmake -S . -B "$build" -DPORTDEX_TESTS=ON -DPORTDEX_SANITIZE=OFF \
  -DPORTDEX_SYSCONFDIR="$build/sysconf" -DCMAKE_CROSSCOMPILING_EMULATOR="$vg" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -E '^CrashTest\.' -j "$(nproc)" --timeout 1500 --output-on-failure "$@"
