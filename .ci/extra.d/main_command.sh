#!/usr/bin/env bash
# The README's main command on the fresh clone, as a new user runs it, and
# every file it wrote read back with python3's standard library.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target gxgrove
rm -rf out
./build/release/gxgrove run examples/survey.csv --target Exer --out out/
python3 tools/check_results.py out/
