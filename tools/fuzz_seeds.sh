#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets that have none of hand-made
# inputs (tests/fuzz/records_corpus, tests/fuzz/grid_link_corpus): each
# target runs for SECONDS (default 600) from its current seeds in the asan
# preset's build, and the inputs it kept are merged into the smallest set
# that reaches the same coverage, which replaces the seeds.
#   bash tools/fuzz_seeds.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
cmake --preset asan >/dev/null
cmake --build --preset asan --target fuzz_records fuzz_grid_link
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
seed() {
  local name=$1 max_len=$2
  local program="build/asan/tests/fuzz/fuzz_$name" seeds="tests/fuzz/${name}_corpus"
  mkdir -p "$work/$name" "$work/$name.merged" "$seeds"
  cp -r "$seeds"/. "$work/$name"/
  "$program" -max_total_time="$seconds" -seed=1 -max_len="$max_len" "$work/$name"
  "$program" -merge=1 -max_len="$max_len" "$work/$name.merged" "$work/$name"
  rm -rf "$seeds"
  cp -r "$work/$name.merged" "$seeds"
}
seed records 1300
seed grid_link 4096
