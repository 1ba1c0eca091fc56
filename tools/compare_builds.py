#!/usr/bin/env python3
"""Runs two builds of gxgrove on the same jobs and compares every file they
write byte for byte (and what they print), for a change that must leave the
outputs as they were:

    python3 tools/compare_builds.py BASE_BUILD NEW_BUILD [--csv FILE ...]
                                    [--workers 1,3,8] [--grid] [--bins 10,256,...]
                                    [--wide] [--deep] [--keep DIR]

BASE_BUILD and NEW_BUILD are build folders holding gxgrove (and
gxgrove-rank for --grid; as root, Open MPI needs OMPI_ALLOW_RUN_AS_ROOT=1
and OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in the environment). The jobs: a messy CSV that the script writes
(text inputs of many levels, missing cells, odd column names, a class and
an interval target, a frequency column) grown with several criteria, with
and without --leaves, surrogate rules, weights, validation rows, pruning
and cross-validation; and on each --csv FILE (a binary target `y`, such as
tools/make_csv_bench_data.py's numbers.csv) the benchmark's Gini tree of
depth 10. Every job runs at each worker count, and with --grid also on
`--grid 2`. With --bins every job runs once per bin count instead of at
its own. With --wide the wide-file jobs come too: files of few rows and
thousands of columns (integers, texts of 5 levels, missing cells) that
bench/wide_csv.py writes, over every column and with --inputs naming
most of them in another case. The timing table (14-timing) is the only file whose bytes may
differ (and so its line of manifest.txt, which gives its size and sum),
but for the leaf sums of tables 02, 03, 05 and 06 (entropy, ASE,
misclassification, Gini and RSS columns), which are running sums and may
differ in the last bits (relative 1e-13): a job's line gives their count
and largest difference, and WORK/leaf-sums.txt lists every such cell. With
--deep the deep-tree jobs (class and interval targets at depth 20 and 150,
unpruned and pruned by ase, rss, gini, pessimistic and lift, with
validation rows, folds and weights) run too. Prints one line per job and a last line `N passed, N failed`; exits
1 when any job differs.
"""

import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile

TIMED = {"14-timing.csv", "14-timing.json"}
MANIFEST = "manifest.txt"


def same_file(a, b):
    """Byte for byte; a manifest without the lines of the timing table."""
    if os.path.basename(a) != MANIFEST:
        return filecmp.cmp(a, b, shallow=False)

    def untimed(path):
        with open(path, "rb") as f:
            return [line for line in f
                    if os.path.basename(line.rstrip(b"\n").decode("utf-8", "replace")) not in TIMED]
    return untimed(a) == untimed(b)


def messy_csv(path, rows=4000, seed=64):
    """A file with what real files have: text inputs of few and many levels,
    missing cells, names with blanks and dots, a class and an interval target
    and a frequency column."""
    rng = random.Random(seed)
    names = ["Kind", "amount.ok", "Region name", "code", "x 1", "x2", "ratio%", "flag",
             "Target Class", "target_num", "weight"]
    regions = ["North", "South", "East", "West", "Mid", "Far Out", "Ünder", "\"Q\""]
    with open(path, "w", newline="") as out:
        out.write(",".join('"%s"' % n if " " in n or "%" in n else n for n in names) + "\n")
        for i in range(rows):
            kind = rng.choice(["a", "b", "c", "d"]) if rng.random() > 0.05 else ""
            amount = "%.3f" % rng.gauss(50, 20) if rng.random() > 0.08 else ""
            region = rng.choice(regions) if rng.random() > 0.1 else ""
            code = "C%03d" % rng.randrange(300) if rng.random() > 0.03 else ""
            x1 = "%.4g" % rng.expovariate(0.3) if rng.random() > 0.15 else ""
            x2 = str(rng.randrange(-5, 40)) if rng.random() > 0.02 else ""
            ratio = "%.2f" % rng.random() if rng.random() > 0.2 else ""
            flag = rng.choice(["yes", "no"]) if rng.random() > 0.3 else ""
            score = (0.8 if kind in ("a", "b") else -0.4) + (0.02 * float(amount) if amount else 0.5)
            score += (0.6 if region in ("North", "Mid") else 0.0) + rng.gauss(0, 0.8)
            cls = "hi" if score > 1.6 else ("mid" if score > 0.7 else "lo")
            num = "%.5f" % (score * 10 + rng.gauss(0, 2))
            weight = "%.2f" % rng.uniform(0.2, 3.0) if rng.random() > 0.05 else ""
            cells = [kind, amount, region, code, x1, x2, ratio, flag, cls, num, weight]
            out.write(",".join('"%s"' % c.replace('"', '""') if ("," in c or '"' in c) else c
                               for c in cells) + "\n")


def jobs(messy, csvs):
    """(name, file, arguments) of every job."""
    t_cls = ["--target", "Target Class", "--inputs", "Kind,amount.ok,Region name,code,x 1,x2,ratio%,flag"]
    t_num = ["--target", "target_num", "--inputs", "Kind,amount.ok,Region name,code,x 1,x2,ratio%,flag"]
    out = [
        ("class entropy+gini, depth 8", messy, t_cls + ["--criterion", "entropy,gini", "--max-depth", "8",
                                                      "--bins", "32"]),
        ("class gini, 3 branches, validation, pruned", messy,
         t_cls + ["--criterion", "gini", "--max-branches", "3", "--max-depth", "7",
                  "--validation", "0.3", "--prune", "misc"]),
        ("class chisquare+fastchaid, bonferroni", messy,
         t_cls + ["--criterion", "chisquare,fastchaid", "--bonferroni", "--max-depth", "6"]),
        ("class entropy, weights", messy, t_cls + ["--freq", "weight", "--max-depth", "9"]),
        ("class gini, surrogates", messy, t_cls + ["--criterion", "gini", "--surrogates", "2",
                                                  "--max-depth", "6"]),
        ("class entropy, --leaves 17", messy, t_cls + ["--leaves", "17"]),
        ("class igr+sir, missing own, split once", messy,
         t_cls + ["--criterion", "igr,sir", "--missing", "own", "--split-once", "--max-depth", "7"]),
        ("class gini, cross-validated", messy, t_cls + ["--criterion", "gini", "--max-depth", "6",
                                                       "--folds", "4", "--prune", "misc"]),
        ("interval variance, depth 8", messy, t_num + ["--max-depth", "8", "--bins", "64"]),
        ("interval variance+ftest, weights", messy, t_num + ["--criterion", "variance,ftest",
                                                            "--freq", "weight", "--max-depth", "6"]),
        ("interval variance, surrogates", messy, t_num + ["--surrogates", "1", "--max-depth", "5"]),
        ("interval variance, --leaves 25", messy, t_num + ["--leaves", "25"]),
    ]
    for path in csvs:
        out.append(("bench Gini depth 10 on " + os.path.basename(path), path,
                    ["--target", "y", "--class", "y", "--criterion", "gini", "--max-depth", "10",
                     "--bins", "256", "--min-branch-weight", "20"]))
    return out


def wide_jobs(work):
    """(name, file, arguments) of the wide-file jobs, their files written in
    `work` by bench/wide_csv.py."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
    import wide_csv  # pylint: disable=import-outside-toplevel
    numbers = os.path.join(work, "wide-numbers.csv")
    texts = os.path.join(work, "wide-texts.csv")
    holes = os.path.join(work, "wide-holes.csv")
    wide_csv.write(numbers, 3000, 200, False, 5, 1)
    wide_csv.write(texts, 2000, 200, True, 5, 2)
    wide_csv.write(holes, 1500, 300, False, 5, 3, missing=0.1)
    upper = ",".join("V%d" % j for j in range(0, 3000, 2))
    cls = ["--target", "y", "--class", "y"]
    return [
        ("wide 3000 integers, gini depth 6", numbers, cls + ["--criterion", "gini", "--max-depth", "6"]),
        ("wide 3000 integers, --inputs of 1500 in upper case", numbers,
         cls + ["--inputs", upper, "--max-depth", "5"]),
        ("wide 2000 texts of 5 levels, entropy, 3 branches", texts,
         cls + ["--max-branches", "3", "--max-depth", "4"]),
        ("wide 1500 integers with missing cells, validation, pruned", holes,
         cls + ["--validation", "0.3", "--prune", "misc", "--surrogates", "1", "--max-depth", "6"]),
        ("wide 1500 integers with missing cells, interval target", holes,
         ["--target", "v0", "--max-depth", "5", "--bins", "16"]),
    ]


def deep_csv(path, rows=1500, seed=84):
    """Nine normal inputs, an interval target y = 3 x0 + sin(2 x1) + x2 x3
    + N(0, 1), its class form c (y > 0) and a weight column w."""
    import math
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write(",".join(["x%d" % j for j in range(9)] + ["y", "c", "w"]) + "\n")
        for _ in range(rows):
            x = [rng.gauss(0, 1) for _ in range(9)]
            y = 3 * x[0] + math.sin(2 * x[1]) + x[2] * x[3] + rng.gauss(0, 1)
            cells = ["%.17g" % v for v in x] + ["%.17g" % y, "1" if y > 0 else "0",
                                                  "%.6g" % rng.uniform(0.5, 2.0)]
            out.write(",".join(cells) + "\n")


def deep_jobs(path, small):
    """Deep trees: class (gini) and interval targets at depth 20 and 150,
    grown alone and pruned every way, with validation rows, folds (on the
    smaller file `small`: the cross-validation of a deep tree is slow on the
    builds before running sums) and weights."""
    inputs = ["--inputs", ",".join("x%d" % j for j in range(9))]
    cls = ["--target", "c", "--class", "c", "--criterion", "gini"] + inputs
    num = ["--target", "y"] + inputs
    out = []
    for depth in ("20", "150"):
        d = ["--max-depth", depth]
        out += [
            ("deep class depth %s" % depth, path, cls + d),
            ("deep interval depth %s" % depth, path, num + d),
            ("deep interval depth %s, prune ase, validation" % depth, path,
             num + d + ["--prune", "ase", "--validation", "0.3"]),
            ("deep interval depth %s, prune rss, weights" % depth, path,
             num + d + ["--prune", "rss", "--freq", "w"]),
            ("deep interval depth %s, folds 4" % depth, small, num + d + ["--folds", "4"]),
            ("deep class depth %s, prune gini, validation" % depth, path,
             cls + d + ["--prune", "gini", "--validation", "0.3"]),
            ("deep class depth %s, prune pessimistic, weights" % depth, path,
             cls + d + ["--prune", "pessimistic", "--freq", "w"]),
            ("deep class depth %s, prune lift, validation" % depth, path,
             cls + d + ["--prune", "lift", "--validation", "0.3"]),
            ("deep class depth %s, prune ase, choose lift" % depth, path,
             cls + d + ["--prune", "ase", "--choose", "lift"]),
            ("deep class depth %s, folds 4, weights" % depth, small,
             cls + d + ["--folds", "4", "--freq", "w"]),
        ]
    return out


# The leaf sums of the growth history and the pruning sequence (tables 02,
# 03, 05 and 06) are kept as running sums: they may differ from a fresh sum
# over the leaves in the last bits, relative LEAF_SUM_TOLERANCE at most.
LEAF_SUM_TABLES = ("02-", "03-", "05-", "06-")
LEAF_SUM_COLUMNS = {"Entropy", "ASE", "MiscRate", "Gini", "RSS", "ValidEntropy", "ValidASE",
                    "ValidMiscRate", "ValidGini", "ValidRSS", "_ENTROPY_", "_ASE_", "_MISC_",
                    "_GINI_", "_SSE_", "_VENTROPY_", "_VASE_", "_VMISC_", "_VGINI_", "_VSSE_"}
LEAF_SUM_TOLERANCE = 1e-13


def leaf_sum_differences(a, b):
    """None when the two tables differ elsewhere than in their leaf-sum
    columns (or beyond the tolerance); else the list of cells that differ
    there, as (row, column, base, new)."""
    import csv
    with open(a, newline="") as fa, open(b, newline="") as fb:
        ra, rb = list(csv.reader(fa)), list(csv.reader(fb))
    if len(ra) != len(rb) or not ra or ra[0] != rb[0]:
        return None
    header = ra[0]
    cells = []
    for i, (x, y) in enumerate(zip(ra[1:], rb[1:]), 1):
        if len(x) != len(y):
            return None
        for j, (u, v) in enumerate(zip(x, y)):
            if u == v:
                continue
            if header[j] not in LEAF_SUM_COLUMNS:
                return None
            try:
                fu, fv = float(u), float(v)
            except ValueError:
                return None
            if abs(fu - fv) > LEAF_SUM_TOLERANCE * max(abs(fu), abs(fv)):
                return None
            cells.append((i, header[j], u, v))
    return cells


def tolerate_leaf_sums(dir_a, dir_b, bad):
    """The differing files less the leaf-sum tables within the tolerance
    (and the manifest, where only their lines differ); the cells that
    differ within it, listed."""
    allowed = set()
    listed = []
    for rel in bad:
        name = os.path.basename(rel)
        if not name.startswith(LEAF_SUM_TABLES) or not name.endswith(".csv"):
            continue
        cells = leaf_sum_differences(os.path.join(dir_a, rel), os.path.join(dir_b, rel))
        if cells is None:
            continue
        allowed.add(rel)
        listed += ["  %s row %d %s: %s vs %s" % (rel, r, c, u, v) for r, c, u, v in cells]
    rest = [rel for rel in bad if rel not in allowed]
    if MANIFEST in rest and allowed:
        def lines(path):
            with open(path, "rb") as f:
                return [l for l in f if not any(x in l.decode("utf-8", "replace") for x in allowed | TIMED)]
        if lines(os.path.join(dir_a, MANIFEST)) == lines(os.path.join(dir_b, MANIFEST)):
            rest.remove(MANIFEST)
    return rest, listed


def leaf_sum_note(listed, name, where, work):
    """A job's leaf-sum cells that differ within the tolerance: their count
    and largest relative difference on the job's line, every cell in
    WORK/leaf-sums.txt."""
    if not listed:
        return ""
    largest = 0.0
    with open(os.path.join(work, "leaf-sums.txt"), "a") as f:
        f.write("%s, %s:\n" % (name, where))
        for line in listed:
            f.write(line + "\n")
            u, v = line.rsplit(": ", 1)[1].split(" vs ")
            fu, fv = float(u), float(v)
            largest = max(largest, abs(fu - fv) / max(abs(fu), abs(fv)))
    return ", %d leaf-sum cells in the last bits (largest relative %.1e)" % (len(listed), largest)


def at_bins(job_list, bins):
    """Each job once per bin count, its own --bins replaced."""
    if not bins:
        return job_list
    out = []
    for name, path, args in job_list:
        plain = list(args)
        if "--bins" in plain:
            i = plain.index("--bins")
            del plain[i:i + 2]
        for b in bins:
            out.append(("%s, bins %s" % (name, b), path, plain + ["--bins", b]))
    return out


def run(build, path, args, out_dir, workers, grid):
    cmd = [os.path.join(build, "gxgrove"), "run", path] + args + ["--out", out_dir, "--workers",
                                                                  str(workers)]
    if grid:
        cmd += ["--grid", "2"]
    done = subprocess.run(cmd, capture_output=True, text=True, check=False)
    # What it prints names the folder it wrote.
    return done.returncode, done.stdout.replace(out_dir, "OUT"), done.stderr


def differing_files(a, b):
    """Relative paths whose bytes differ or that only one side has."""
    bad = []
    for root, _, files in os.walk(a):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), a)
            if f in TIMED:
                continue
            other = os.path.join(b, rel)
            if not os.path.exists(other) or not same_file(os.path.join(a, rel), other):
                bad.append(rel)
    for root, _, files in os.walk(b):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), b)
            if f not in TIMED and not os.path.exists(os.path.join(a, rel)):
                bad.append(rel + " (new only)")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--csv", action="append", default=[])
    ap.add_argument("--workers", default="1,3,8")
    ap.add_argument("--grid", action="store_true")
    ap.add_argument("--bins", default="")
    ap.add_argument("--wide", action="store_true")
    ap.add_argument("--keep")
    ap.add_argument("--deep", action="store_true",
                    help="add the deep-tree jobs (depth 20 and 150, every pruning)")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="gx-compare-")
    os.makedirs(work, exist_ok=True)
    messy = os.path.join(work, "messy.csv")
    messy_csv(messy)
    job_list = jobs(messy, a.csv)
    if a.deep:
        deep = os.path.join(work, "deep.csv")
        small = os.path.join(work, "deep-small.csv")
        deep_csv(deep)
        deep_csv(small, rows=400, seed=85)
        job_list += deep_jobs(deep, small)
    counts = [(int(w), False) for w in a.workers.split(",")]
    if a.grid:
        counts.append((2, True))
    passed = failed = 0
    if a.wide:
        job_list += wide_jobs(work)
    for name, path, args in at_bins(job_list, [b for b in a.bins.split(",") if b]):
        for workers, grid in counts:
            where = "grid 2 x %d workers" % workers if grid else "%d workers" % workers
            dirs = []
            outputs = []
            for side, build in (("base", a.base), ("new", a.new)):
                d = os.path.join(work, "%s-%d" % (side, passed + failed))
                shutil.rmtree(d, ignore_errors=True)
                dirs.append(d)
                outputs.append(run(build, path, args, d, workers, grid))
            bad = []
            if outputs[0][0] != outputs[1][0]:
                bad.append("exit %d vs %d" % (outputs[0][0], outputs[1][0]))
            if outputs[0][1] != outputs[1][1]:
                bad.append("stdout")
            listed = []
            if outputs[0][0] == 0:
                files, listed = tolerate_leaf_sums(dirs[0], dirs[1], differing_files(dirs[0], dirs[1]))
                bad += files
            else:
                # A job that fails on both sides shows nothing.
                bad.append("exit %d on the base: %s" % (outputs[0][0], outputs[0][2].strip()[-300:]))
            if bad:
                failed += 1
                print("DIFFERS %s, %s: %s" % (name, where, ", ".join(bad[:8])))
            else:
                passed += 1
                print("same    %s, %s (exit %d)%s" % (name, where, outputs[0][0],
                                                      leaf_sum_note(listed, name, where, work)))
                if not a.keep:
                    for d in dirs:
                        shutil.rmtree(d, ignore_errors=True)
            sys.stdout.flush()
    if os.path.exists(os.path.join(work, "leaf-sums.txt")):
        print("every leaf-sum cell that differs: %s" % os.path.join(work, "leaf-sums.txt"))
    elif not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
