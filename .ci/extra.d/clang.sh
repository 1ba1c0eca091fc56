#!/usr/bin/env bash
# clang builds everything without warnings (warnings are errors) and the
# suite passes there too.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset clang >/dev/null
cmake --build --preset clang
ctest --test-dir build/clang -j "$(nproc)" --output-on-failure
