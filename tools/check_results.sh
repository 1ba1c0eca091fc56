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
"$program" run "$data" --target Exer --data-dump --out "$work/exer" >/dev/null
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
# A folder that is not there, or holds no result, is a fault; so is one
# whose files are not those its manifest names.
rm -rf "$work/tampered"
cp -r "$work/height" "$work/tampered"
printf '\r\n' >> "$work/tampered/tables/04-importance.csv"
if check "$work/tampered" >/dev/null; then echo "a changed file passed its manifest"; exit 1; fi
if check "$work/not-there" >/dev/null; then echo "a missing folder passed"; exit 1; fi
mkdir -p "$work/empty"
if check "$work/empty" >/dev/null; then echo "an empty folder passed"; exit 1; fi
# A user's own files beside the tables are not the checker's business; a
# temporary file of a table (a write never finished) is a fault.
rm -rf "$work/own"
cp -r "$work/height" "$work/own"
echo "my notes" > "$work/own/tables/notes.txt"
echo "a,b" > "$work/own/tables/99-mine.csv"
check "$work/own"
touch "$work/own/tables/.00-nodes.csv.1234.0.tmp"
if check "$work/own" >/dev/null; then echo "an unfinished table passed"; exit 1; fi
# Shares agree within a relative 1e-12: the engine sums in another order
# than the checker. A rate 14 ulps off passes; one a millionth off fails.
nudge() {  # nudge FOLDER N: table 27's first LevelMisclassRate N ulps up
  python3 - "$1" "$2" "$root/tools" <<'PY'
import csv, math, sys
path = sys.argv[1] + "/tables/27-confusion-stored.csv"
with open(path, newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
k = rows[0].index("LevelMisclassRate")
rate = float(rows[1][k])
rows[1][k] = repr(rate + int(sys.argv[2]) * math.ulp(rate))
with open(path, "w", newline="", encoding="utf-8") as f:
    csv.writer(f, lineterminator="\r\n").writerows(rows)
# The manifest follows, so that only the rate is off.
sys.path.insert(0, sys.argv[3])
import check_results
manifest = sys.argv[1] + "/manifest.txt"
with open(manifest, encoding="utf-8") as f:
    lines = f.read().split("\n")[1:-1]
entries = []
for line in lines:
    size, total, name = line.split(" ", 2)
    if name == "tables/27-confusion-stored.csv":
        size, total = check_results.file_digest(path)
    entries.append((name, int(size), int(total, 16) if isinstance(total, str) else total))
with open(manifest, "w", encoding="utf-8") as f:
    f.write(check_results.manifest_text(entries))
PY
}
rm -rf "$work/cv_near" "$work/cv_far"
cp -r "$work/cv" "$work/cv_near"
cp -r "$work/cv" "$work/cv_far"
nudge "$work/cv_near" 14
check "$work/cv_near" --cv
nudge "$work/cv_far" 10000000000
if check "$work/cv_far" --cv >/dev/null; then echo "a rate a millionth off passed"; exit 1; fi
# Bytes that are not UTF-8 in a result file are a fault with the file and
# line, never a traceback.
rm -rf "$work/bad_bytes"
cp -r "$work/fold_age" "$work/bad_bytes"
python3 - "$work/bad_bytes" <<'PY'
import sys
for name in ("scored.csv", "tables/00-nodes.json", "outline.txt"):
    path = sys.argv[1] + "/" + name
    data = open(path, "rb").read()
    at = data.index(b"\n") + 2  # within the second line
    open(path, "wb").write(data[:at] + b"\xff" + data[at + 1:])
PY
if out=$(check "$work/bad_bytes" 2>&1); then echo "bytes that are not UTF-8 passed"; exit 1; fi
for name in scored.csv tables/00-nodes.json outline.txt; do
  if ! grep -q "bad_bytes/$name:2: byte 0xff is not UTF-8" <<<"$out"; then
    echo "no finding for $name: $out"; exit 1
  fi
done
if grep -q Traceback <<<"$out"; then echo "a traceback: $out"; exit 1; fi
