#!/usr/bin/env bash
# Builds the release preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if ! ctest --preset release -j "$(nproc)"; then
  # The failing tests once more, one at a time, with what they printed.
  ctest --preset release --rerun-failed --output-on-failure 2>&1 | tail -80
  exit 1
fi
