#!/bin/sh
# Runs each fuzz target of a PORTDEX_FUZZ build for a bounded time, seeded
# from tests/fuzz/corpus/<target> (never written: new inputs go to a
# temporary corpus). Any report fails the run; its input is kept and named.
# A finding's input belongs in tests/fuzz/regressions/<target>/, where the
# ordinary test build replays it (FuzzReplay.*) once the fault is fixed.
#
#   tests/fuzz/run.sh <build-dir> <seconds-per-target> [target...]
#
# Targets: line_reader record_decoder whole_path database (all by default).
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 <build-dir> <seconds-per-target> [target...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
targets=${*:-line_reader record_decoder whole_path database}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/portdex-fuzz.XXXXXX")

# The whole-path and database targets write PORTDEX_SYSCONFDIR/services.db
# for every input. As root, each target gets a private tmpfs there (a mount namespace
# of its own): no disk syncs, and nothing left behind.
sysconf=$(sed -n 's/^PORTDEX_SYSCONFDIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
private=
if [ -n "$sysconf" ] && [ "$(id -u)" = 0 ] && mkdir -p "$sysconf" &&
  unshare -m sh -c 'mount -t tmpfs portdex-fuzz "$0"' "$sysconf" 2>/dev/null; then
  private=1
fi
run() {
  if [ -n "$private" ]; then
    unshare -m sh -c 'mount -t tmpfs portdex-fuzz "$0" && exec "$@"' "$sysconf" "$@"
  else
    "$@"
  fi
}

passed=0
failed=0
for t in $targets; do
  bin="$build/tests/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz_$t: not built in $build (configure with CC=clang CXX=clang++ -DPORTDEX_FUZZ=ON)"
    failed=$((failed + 1))
    continue
  fi
  # Lines longer than the reader's buffer only come within reach of longer inputs.
  max_len=
  [ "$t" = line_reader ] && max_len=-max_len=20000
  mkdir -p "$out/$t/corpus"
  # shellcheck disable=SC2086
  run "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    $max_len -artifact_prefix="$out/$t/" "$out/$t/corpus" "$here/corpus/$t" >"$out/$t/log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log")
  if [ $rc -eq 0 ]; then
    echo "fuzz_$t: ${runs:-?} executions in ${seconds}s, no report"
    passed=$((passed + 1))
  else
    echo "fuzz_$t: FAILED (status $rc) after ${runs:-?} executions; log and input in $out/$t"
    grep -E 'ERROR|SUMMARY|whole path:|line reader:|record decoder:|database:|Test unit written' "$out/$t/log" | head -20
    failed=$((failed + 1))
  fi
done
[ $failed -eq 0 ] && rm -rf "$out"
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
