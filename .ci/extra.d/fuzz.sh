#!/usr/bin/env bash
# Fuzzes the dictionary blob reader, the receipt of versioned records, the
# CSV reader and both ends of the client link for a fixed number of runs each in a clang build whose module and
# host code carries the fuzzer's instrumentation.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="${GX_FUZZ_BUILD_DIR:-build/fuzz}"
runs="${GX_FUZZ_RUNS:-100000}"
csv_runs="${GX_FUZZ_CSV_RUNS:-60000}"
cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGX_SANITIZE=ON -DGX_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target fuzz_dict_blob fuzz_records fuzz_csv fuzz_grid_link
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir "$work/blob" "$work/records" "$work/csv" "$work/link"
cp tests/fuzz/dict_blob_corpus/* "$work/blob"/
"$dir/tests/fuzz/fuzz_dict_blob" -runs="$runs" -seed=1 -max_len=2048 "$work/blob"
"$dir/tests/fuzz/fuzz_records" -runs="${GX_FUZZ_RECORD_RUNS:-10000}" -seed=1 -max_len=1300 \
  "$work/records"
# The first byte of a CSV input chooses the chunk size; the rest is the file.
cp tests/fuzz/csv_corpus/* "$work/csv"/
"$dir/tests/fuzz/fuzz_csv" -runs="$csv_runs" -seed=1 -max_len=4096 "$work/csv"
"$dir/tests/fuzz/fuzz_grid_link" -runs="${GX_FUZZ_LINK_RUNS:-20000}" -seed=1 -max_len=4096 \
  "$work/link"
