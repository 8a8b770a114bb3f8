#!/bin/sh
# Builds the whole test suite (and the benchmarks, unrun) and runs it.
# SANITIZE=1 builds it with AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
build="build-test"
san=OFF
if [ "${SANITIZE:-0}" = 1 ]; then build="build-asan"; san=ON; fi
cmake -S . -B "$build" -DPORTDEX_TESTS=ON -DPORTDEX_BENCHMARKS=ON -DPORTDEX_SANITIZE="$san" \
  -DPORTDEX_SYSCONFDIR="$PWD/$build/sysconf"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
