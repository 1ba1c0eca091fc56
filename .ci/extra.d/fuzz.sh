#!/usr/bin/env bash
# Fuzzes the dictionary blob reader, the receipt of versioned records, the
# CSV reader and both ends of the client link for a fixed number of runs
# each, from the seeds under tests/fuzz, in the asan preset's build (whose
# module and host code carries the fuzzer's instrumentation).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/timing.sh
runs="${GX_FUZZ_RUNS:-100000}"
csv_runs="${GX_FUZZ_CSV_RUNS:-60000}"
cmake --preset asan >/dev/null
timed "fuzz build" cmake --build --preset asan --target fuzz_dict_blob fuzz_records fuzz_csv fuzz_grid_link
dir=build/asan/tests/fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Each target works on a copy of its seeds: what it adds stays out of the tree.
for corpus in dict_blob records csv grid_link; do
  mkdir "$work/$corpus"
  if [ -d "tests/fuzz/${corpus}_corpus" ]; then
    cp "tests/fuzz/${corpus}_corpus"/* "$work/$corpus"/
  fi
done
# `timed` runs this in a condition, where errexit does not hold: each
# fuzzer's failure ends the step by itself.
fuzz() {
  "$dir/fuzz_dict_blob" -runs="$runs" -seed=1 -max_len=2048 "$work/dict_blob" || return
  "$dir/fuzz_records" -runs="${GX_FUZZ_RECORD_RUNS:-10000}" -seed=1 -max_len=1300 "$work/records" || return
  # The first byte of a CSV input chooses the chunk size; the rest is the file.
  "$dir/fuzz_csv" -runs="$csv_runs" -seed=1 -max_len=4096 "$work/csv" || return
  "$dir/fuzz_grid_link" -runs="${GX_FUZZ_LINK_RUNS:-20000}" -seed=1 -max_len=4096 "$work/grid_link" || return
}
timed "fuzz runs" fuzz
