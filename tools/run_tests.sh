#!/usr/bin/env bash
# Builds the release preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/timing.sh
timed install bash tools/install_deps.sh
cmake --preset release >/dev/null
timed "release build" cmake --build --preset release
if ! timed "release tests" ctest --preset release -j "$(nproc)"; then
  # The failing tests once more, one at a time, with what they printed.
  ctest --preset release --rerun-failed --output-on-failure 2>&1 | tail -80
  exit 1
fi
