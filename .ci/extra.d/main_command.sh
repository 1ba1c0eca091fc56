#!/usr/bin/env bash
# The README's main command on the fresh clone, as a new user runs it, and
# every file it wrote read back with python3's standard library.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/timing.sh
cmake --preset release >/dev/null
timed "main build" cmake --build --preset release --target gxgrove
rm -rf out
main() {
  ./build/release/gxgrove run examples/survey.csv --target Exer --out out/ || return
  python3 tools/check_results.py out/
}
timed "main command" main
