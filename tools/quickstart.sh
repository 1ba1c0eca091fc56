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
./build/release/gxgrove describe examples/survey.csv --target Exer \
  --inputs Sex,Wr.Hnd,NW.Hnd,W.Hnd,Fold,Pulse,Clap,Smoke,Height,M.I,Age
./build/release/gxgrove run examples/survey.csv --target Exer --out out/
# New rows scored with the code the run wrote.
./build/release/gxgrove score out/score.code examples/survey_new.csv --out out/new_scored.csv
