#!/bin/sh
# Builds the whole test suite (and the benchmarks, unrun) and runs it, one
# line of at most 80 columns per test (scripts/ctest-brief.awk). Arguments
# go to ctest: `sh scripts/test.sh -R '^nss_'` runs the module's tests only.
# SANITIZE=1 builds it with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
build="build-test"
san=OFF
if [ "${SANITIZE:-0}" = 1 ]; then build="build-asan"; san=ON; fi
cmake -S . -B "$build" -DPORTDEX_TESTS=ON -DPORTDEX_BENCHMARKS=ON -DPORTDEX_SANITIZE="$san" \
  -DPORTDEX_SYSCONFDIR="$PWD/$build/sysconf"
cmake --build "$build" -j "$(nproc)"
# mawk, Debian's awk, reads a pipe in blocks unless told to read lines: each
# test's line would wait for the next ones.
brief() {
  log="$build/Testing/Temporary/LastTest.log.tmp"
  if awk -W version 2>/dev/null | grep -q '^mawk'; then
    awk -W interactive -v testlog="$log" -f scripts/ctest-brief.awk
  else
    awk -v testlog="$log" -f scripts/ctest-brief.awk
  fi
}
# ctest's status comes back through a file: a pipeline's is awk's.
status="$build/ctest.status"
{
  rc=0
  ctest --test-dir "$build" -j "$(nproc)" --output-on-failure "$@" 2>&1 || rc=$?
  echo "$rc" >"$status"
} | brief
rc=$(cat "$status")
rm -f "$status"
exit "$rc"
