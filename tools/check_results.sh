#!/usr/bin/env bash
# Runs gxgrove run on the survey example as a user would and reads every
# result file back with tools/check_results.py: a class target on every
# input, a class target on inputs without missing values (the scored rows
# counted against the training confusion table), an interval target, and
# a class target with validation and test shares, and cross-validated
# models of a class and an interval target.
#   bash tools/check_results.sh [GXGROVE] [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/release/gxgrove}"
work="${2:-$(mktemp -d)}"
data="$root/examples/survey.csv"
check() { python3 "$root/tools/check_results.py" "$@"; }
rm -rf "$work/exer" "$work/fold_age" "$work/height" "$work/held" "$work/cv" "$work/cv_height"
"$program" run "$data" --target Exer --out "$work/exer" >/dev/null
check "$work/exer"
"$program" run "$data" --target Exer --inputs Fold,Age --out "$work/fold_age" >/dev/null
check "$work/fold_age" --confusion
"$program" run "$data" --target Height --out "$work/height" >/dev/null
check "$work/height"
"$program" run "$data" --target Exer --validation 0.3 --test 0.2 --out "$work/held" >/dev/null
check "$work/held"
"$program" run "$data" --target Exer --prune pessimistic --folds 5 --search 0.1:0.5:0.1 --assess \
  --out "$work/cv" >/dev/null
check "$work/cv" --cv
"$program" run "$data" --target Height --prune error --measure error --folds 4 --assess \
  --out "$work/cv_height" >/dev/null
check "$work/cv_height" --cv
