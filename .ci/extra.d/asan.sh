#!/usr/bin/env bash
# The whole suite in a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan preset): clang builds everything but
# the benchmarks without warnings (warnings are errors), and the same build
# holds the fuzz targets for the fuzz step.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/timing.sh
cmake --preset asan >/dev/null
timed "asan build" cmake --build --preset asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  timed "asan tests" ctest --preset asan -j "$(nproc)"
