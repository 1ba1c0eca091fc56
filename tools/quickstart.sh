#!/usr/bin/env bash
# For a new user on a fresh machine: installs what is needed, builds
# everything, and runs the main job on the small data set that ships with
# the project.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
./build/release/gxgrove version
