#!/usr/bin/env bash
# ThreadSanitizer: builds every test labelled "concurrency" (the target
# gx_concurrency_tests, with what they need) with the tsan preset, then runs
# those tests once; the first report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/timing.sh
cmake --preset tsan >/dev/null
timed "tsan build" cmake --build --preset tsan --target gx_concurrency_tests
TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+ ${TSAN_OPTIONS}}" \
  timed "tsan tests" ctest --preset tsan -L concurrency -j "$(nproc)"
