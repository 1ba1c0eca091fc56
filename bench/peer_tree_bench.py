#!/usr/bin/python3
"""One Gini tree of depth 10 side by side, run by hand:

    /usr/bin/python3 bench/peer_tree_bench.py [--rows N] [--build DIR] [--rpart]
    /usr/bin/python3 bench/peer_tree_bench.py --whole [--rows N] [--repeat R] [--rpart]
    /usr/bin/python3 bench/peer_tree_bench.py --fine-bins [--row-counts 10000,100000]
                                              [--repeat R] [--base DIR]

--whole: each tool as a whole fresh process, from its start to its exit
including the CSV load, under /usr/bin/time (Debian's package time): the
median of R runs (default 3) of the wall time and of the peak resident set,
and the training accuracy, on every row of the file. Ours: `gxgrove run`
with 8 workers and 1, and with 8 and --out DIR (every result file), each
with --times, whose phases (the median run's) are printed below the table;
XGBoost (hist, one round, max_bin 256) with 8 threads; scikit-learn's
DecisionTreeClassifier; with --rpart, rpart. Every tree: Gini, depth 10,
at least 20 rows a leaf (ours: --min-branch-weight 20). The ratios are each
tool's wall time over ours with 8 workers, and its peak over ours; the load
average is printed before and after.

--fine-bins: cut points as fine as the peers': one Gini tree of depth 20
(`gxgrove run FILE --class y --criterion gini --max-depth 20 --workers 8`,
no least leaf size) at 256, 4096 and 65536 bins, as whole processes under
/usr/bin/time, against scikit-learn's DecisionTreeClassifier(max_depth=20)
fit on the same file (its fit alone, after numpy read it), at each row
count of --row-counts (tools/make_csv_bench_data.py's numbers.csv of that
many rows: a binary target and 28 numeric inputs). The runs alternate (each
round runs every tool once, in turn) and each figure is the median of R
rounds (default 3), the load average printed before each round. With --base
DIR another build's gxgrove runs beside ours at every bin count, so that a
change is judged in the same run. The ratios, with their targets: ours at
65536 bins over scikit-learn's fit (<= 2), our peak at 65536 bins over ours
at 256 (<= 2), and with --base ours over the base at each bin count.

The in-process form (without --whole):
Needs Debian's python3 with python3-sklearn, python3-pandas and
python3-xgboost, and (with --rpart) Rscript with r-cran-rpart; and our
benchmark binary, built with the release preset (DIR defaults to
build/release). The data set (N rows, default 1,000,000, of 28 inputs and a
binary target) is written on demand by tools/grow_peer_fixtures.py
bench-data and checked by its sha256; the first 80 % of the rows train and
the rest are held out.

Each tool: one warm-up, then the median of 5 (rpart: one run, reported
only). The table gives each phase's wall time and the total, the ratio of
the total to ours on the same number of workers, ns per row x input, the
peak resident set and the holdout AUC. Targets on 8 or more cores:
scikit-learn's time / ours >= 50 and ours / XGBoost's < 1; the run reports
the ratios for the cores present and for one worker.
"""

import argparse
import json
import os
import re
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TOOLS = os.path.join(ROOT, "tools", "grow_peer_fixtures.py")
MAKE_NUMBERS = os.path.join(ROOT, "tools", "make_csv_bench_data.py")

PEER = r"""
import json, resource, statistics, sys, time
import numpy as np, pandas as pd
from sklearn.metrics import roc_auc_score
tool, path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = pd.read_csv(path, dtype=np.float32)
x = d.drop(columns="y").to_numpy(dtype=np.float32)
y = d["y"].to_numpy().astype(np.int32)
n = len(y) * 4 // 5
phase1, phase2, auc = [], [], None
for run in range(6):
    if tool == "sklearn":
        from sklearn.tree import DecisionTreeClassifier
        t0 = time.perf_counter()
        m = DecisionTreeClassifier(max_depth=10, min_samples_leaf=20).fit(x[:n], y[:n])
        a, b = 0.0, time.perf_counter() - t0
        p = m.predict_proba(x[n:])[:, 1]
    else:
        import xgboost as xgb
        t0 = time.perf_counter()
        dm = xgb.DMatrix(x[:n], label=y[:n], nthread=threads)
        t1 = time.perf_counter()
        b = xgb.train({"tree_method": "hist", "max_depth": 10, "max_bin": 256,
                       "nthread": threads, "objective": "binary:logistic"}, dm, 1)
        a, b, m = t1 - t0, time.perf_counter() - t1, b
        p = m.predict(xgb.DMatrix(x[n:], nthread=threads))
    if run:
        phase1.append(a); phase2.append(b)
        auc = float(roc_auc_score(y[n:], p))
print(json.dumps({"phase1": statistics.median(phase1), "phase2": statistics.median(phase2),
                  "auc": auc, "rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
                  "rows": n, "inputs": x.shape[1]}))
"""

RPART = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(rpart))
d <- read.csv(args[1]); n <- nrow(d) * 4 %/% 5
d$y <- factor(d$y)
t0 <- proc.time()[["elapsed"]]
fit <- rpart(y ~ ., data = d[1:n, ], method = "class",
             control = rpart.control(maxdepth = 10, cp = 0, xval = 0, maxcompete = 0,
                                     maxsurrogate = 0))
el <- proc.time()[["elapsed"]] - t0
p <- predict(fit, d[(n + 1):nrow(d), ])[, 2]; yy <- d$y[(n + 1):nrow(d)] == "1"
r <- rank(p); np <- sum(yy); nn <- sum(!yy)
auc <- (sum(r[yy]) - np * (np + 1) / 2) / (np * nn)
cat(sprintf('{"phase1": 0, "phase2": %.6f, "auc": %.6f, "rss": %.1f, "rows": %d, "inputs": %d}\n',
            el, auc, max(gc()[, 6]) , n, ncol(d) - 1))
"""


WHOLE_PEER = r"""
import sys, numpy as np, pandas as pd
tool, path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = pd.read_csv(path, dtype=np.float32)
y = d["y"].to_numpy().astype(np.int32)
x = d.drop(columns="y").to_numpy(dtype=np.float32)
del d
if tool == "sklearn":
    from sklearn.tree import DecisionTreeClassifier
    m = DecisionTreeClassifier(max_depth=10, min_samples_leaf=20).fit(x, y)
    p = m.predict(x)
else:
    import xgboost as xgb
    dm = xgb.DMatrix(x, label=y, nthread=threads)
    # One round from the base score 0.5: each row's hessian is 0.25, so a
    # child weight of 5 is 20 rows.
    b = xgb.train({"tree_method": "hist", "max_depth": 10, "max_bin": 256, "min_child_weight": 5,
                   "nthread": threads, "objective": "binary:logistic"}, dm, 1)
    p = (b.predict(dm) > 0.5).astype(np.int32)
print("accuracy %.6f" % float(np.mean(p == y)))
"""

WHOLE_RPART = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(rpart))
d <- read.csv(args[1]); d$y <- factor(d$y)
fit <- rpart(y ~ ., data = d, method = "class",
             control = rpart.control(maxdepth = 10, minbucket = 20, cp = 0, xval = 0,
                                     maxcompete = 0, maxsurrogate = 0))
p <- predict(fit, d, type = "class")
cat(sprintf("accuracy %.6f\n", mean(p == d$y)))
"""


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time: (wall s, peak MiB, stdout, stderr)."""
    import tempfile
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as t:
        done = subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%e %M"] + cmd,
                              capture_output=True, text=True, env=env, check=False)
        if done.returncode != 0:
            stop("%s failed: %s" % (" ".join(cmd[:3]), done.stderr.strip()[-2000:]))
        wall, kib = t.read().split()[-2:]
    return float(wall), int(kib) / 1024.0, done.stdout, done.stderr


def our_accuracy(stdout):
    """1 - MiscRate of the tree's row (the growth history's last row)."""
    lines = stdout.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Tree ") and "MiscRate" in line:
            head = line.split()
            row = lines[i + 1].split()
            return 1.0 - float(row[head.index("MiscRate")])
    return float("nan")


SKLEARN_FIT = r"""
import sys, time
import numpy as np
from sklearn.tree import DecisionTreeClassifier
with open(sys.argv[1]) as f:
    names = f.readline().strip().split(",")
d = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1, dtype=np.float32)
at = names.index("y")
y = d[:, at].astype(np.int32)
x = np.delete(d, at, axis=1)
t0 = time.perf_counter()
DecisionTreeClassifier(max_depth=20).fit(x, y)
print("fit %.6f" % (time.perf_counter() - t0))
"""


def fine_bins(a):
    import statistics
    gxgrove = os.path.join(a.build, "gxgrove")
    if not os.path.exists(gxgrove):
        stop("build gxgrove first: cmake --build --preset release --target gxgrove vqgx3")
    if not os.path.exists("/usr/bin/time"):
        stop("needs /usr/bin/time (Debian's package time)")
    builds = [("ours", gxgrove)]
    if a.base:
        builds.append(("base", os.path.join(a.base, "gxgrove")))
    bins = [256, 4096, 65536]
    for rows in [int(r) for r in a.row_counts.split(",")]:
        folder = os.path.join(a.build, "peer_bench", "numbers_%d" % rows)
        path = os.path.join(folder, "numbers.csv")
        if not os.path.exists(path):
            run_json([sys.executable, MAKE_NUMBERS, folder, "--rows", str(rows)])
        tools = []
        for name, binary in builds:
            for b in bins:
                tools.append(("%s %d bins" % (name, b), [binary, "run", path, "--target", "y", "--class", "y",
                                                         "--criterion", "gini", "--max-depth", "20",
                                                         "--workers", "8", "--bins", str(b), "--times"]))
        tools.append(("scikit-learn fit", [sys.executable, "-c", SKLEARN_FIT, path]))
        runs = dict((name, []) for name, _ in tools)
        loads = []
        for r in range(a.repeat):
            loads.append(os.getloadavg()[0])
            # Each round starts at another tool, so that no tool always runs first.
            for name, cmd in tools[r % len(tools):] + tools[:r % len(tools)]:
                wall, mib, out, err = timed(cmd)
                fit = [float(l.split()[1]) for l in out.splitlines() if l.startswith("fit ")]
                runs[name].append((wall, mib, fit[0] if fit else wall))
        loads.append(os.getloadavg()[0])

        def med(name, i):
            return statistics.median(v[i] for v in runs[name])

        print("one Gini tree, depth 20, %d rows x 28 inputs, 8 workers, whole processes; median of %d "
              "alternated rounds; load (1 min) before each round and at the end: %s"
              % (rows, a.repeat, ", ".join("%.1f" % v for v in loads)))
        print("| run | wall s (min-max) | peak MiB |")
        print("|---|--:|--:|")
        for name, _ in tools:
            walls = [v[0] for v in runs[name]]
            shown = "fit %.2f, process %.2f" % (med(name, 2), med(name, 0)) if name.startswith("scikit") \
                else "%.2f (%.2f-%.2f)" % (med(name, 0), min(walls), max(walls))
            print("| %s | %s | %.0f |" % (name, shown, med(name, 1)))
        fit = med("scikit-learn fit", 2)
        print("ours 65536 bins / scikit-learn's fit: %.2f (target <= 2)" % (med("ours 65536 bins", 0) / fit))
        print("peak, ours 65536 bins / ours 256 bins: %.2f (target <= 2)"
              % (med("ours 65536 bins", 1) / med("ours 256 bins", 1)))
        if a.base:
            for b in bins:
                print("ours / base at %d bins: wall %.3f, peak %.2f"
                      % (b, med("ours %d bins" % b, 0) / med("base %d bins" % b, 0),
                         med("ours %d bins" % b, 1) / med("base %d bins" % b, 1)))
        print("")


def whole(a, path):
    import shutil
    import statistics
    import tempfile
    gxgrove = os.path.join(a.build, "gxgrove")
    if not os.path.exists(gxgrove):
        stop("build gxgrove first: cmake --build --preset release --target gxgrove vqgx3")
    if not os.path.exists("/usr/bin/time"):
        stop("needs /usr/bin/time (Debian package time)")
    out_dir = tempfile.mkdtemp(prefix="gx-peer-out-")
    ours = [gxgrove, "run", path, "--target", "y", "--class", "y", "--criterion", "gini",
            "--max-depth", "10", "--bins", "256", "--min-branch-weight", "20", "--times"]
    tools = [
        ("gxgrove run (no --out)", 8, ours + ["--workers", "8"], "ours"),
        ("gxgrove run (no --out)", 1, ours + ["--workers", "1"], "ours"),
        ("gxgrove run --out", 8, ours + ["--workers", "8", "--out", out_dir], "ours"),
        ("XGBoost hist, 1 round", 8, [sys.executable, "-c", WHOLE_PEER, "xgboost", path, "8"], "peer"),
        ("scikit-learn tree", 1, [sys.executable, "-c", WHOLE_PEER, "sklearn", path, "1"], "peer"),
    ]
    if a.rpart:
        tools.append(("rpart", 1, ["Rscript", "--vanilla", "-e", WHOLE_RPART, path], "peer"))
    load_before = os.getloadavg()
    rows = []
    try:
        for name, threads, cmd, kind in tools:
            runs = []
            for _ in range(a.repeat):
                wall, mib, out, err = timed(cmd)
                if kind == "ours":
                    acc = our_accuracy(out)
                    times = [l for l in err.splitlines() if l.startswith("times:")]
                    runs.append((wall, mib, acc, times[-1] if times else ""))
                else:
                    acc = [float(l.split()[1]) for l in out.splitlines() if l.startswith("accuracy")]
                    runs.append((wall, mib, acc[-1] if acc else float("nan"), ""))
            runs.sort()
            middle = runs[len(runs) // 2]
            rows.append((name, threads, statistics.median(r[0] for r in runs),
                         statistics.median(r[1] for r in runs), middle[2], middle[3],
                         min(r[0] for r in runs), max(r[0] for r in runs)))
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    load_after = os.getloadavg()
    size = os.path.getsize(path) / 2.0 ** 20
    print("one Gini tree, depth 10, min leaf 20, %d rows x 28 inputs (%.0f MiB of CSV), whole "
          "processes, median of %d; load %s before, %s after"
          % (a.rows, size, a.repeat, " ".join("%.1f" % v for v in load_before),
             " ".join("%.1f" % v for v in load_after)))
    base_wall, base_mib = rows[0][2], rows[0][3]
    print("| tool | threads | wall s (min-max) | / ours 8 | peak MiB | / ours 8 | training accuracy |")
    print("|---|--:|--:|--:|--:|--:|--:|")
    for name, threads, wall, mib, acc, _, lo, hi in rows:
        print("| %s | %d | %.2f (%.2f-%.2f) | %.1f | %.0f | %.2f | %.4f |"
              % (name, threads, wall, lo, hi, wall / base_wall, mib, mib / base_mib, acc))
    print("")
    for name, threads, _, _, _, times, _, _ in rows:
        if times:
            print("%s, %d workers: %s" % (name, threads, times))
            writing = writing_seconds(times)
            if writing is not None:
                print("  the result files' phases (tables, code, scored): %.3f s" % writing)


def writing_seconds(times):
    """The sum of the result files' phases of a --times line, or None."""
    phases = dict((m.group(1), float(m.group(2)))
                  for m in re.finditer(r"(\w+) ([0-9.]+) s", times))
    if "scored" not in phases:
        return None
    return sum(phases.get(k, 0.0) for k in ("tables", "code", "scored"))


def stop(message):
    sys.stderr.write("peer_tree_bench: " + message + "\n")
    sys.exit(2)


def run_json(cmd, env=None):
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        stop("%s failed: %s" % (cmd[0], done.stderr.strip()[-2000:]))
    return done.stdout


def ours(binary, path):
    env = dict(os.environ, GX_PEER_BENCH_CSV=path)
    out = json.loads(run_json([binary, "--benchmark_format=json"], env))
    rows = {}
    for b in out["benchmarks"]:
        if b.get("error_occurred"):
            stop("our benchmark: " + b.get("error_message", "failed"))
        workers = int(b["name"].split("/")[1])
        rows[workers] = {"phase1": b["create_s"], "phase2": b["grow_s"], "auc": b["holdout_auc"],
                         "rss": b["peak_rss_mib"]}
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rpart", action="store_true")
    ap.add_argument("--whole", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fine-bins", action="store_true")
    ap.add_argument("--row-counts", default="10000,100000")
    ap.add_argument("--base")
    a = ap.parse_args()
    if a.fine_bins:
        fine_bins(a)
        return
    if a.whole:
        path = os.path.join(a.build, "peer_bench", "bench_%d.csv" % a.rows)
        run_json([sys.executable, TOOLS, "bench-data", "--rows", str(a.rows), "--out", path])
        whole(a, path)
        return
    binary = os.path.join(a.build, "bench", "peer_tree_bench")
    if not os.path.exists(binary):
        stop("build our benchmark first: cmake --build --preset release --target peer_tree_bench")
    path = os.path.join(a.build, "peer_bench", "bench_%d.csv" % a.rows)
    run_json([sys.executable, TOOLS, "bench-data", "--rows", str(a.rows), "--out", path])
    cores = os.cpu_count() or 1
    workers = min(8, cores)
    mine = ours(binary, path)
    table = []
    # scikit-learn's tree fits on one thread: one measurement serves both rows.
    sklearn = json.loads(run_json([sys.executable, "-c", PEER, "sklearn", path, "1"]))
    for w in sorted({1, workers}):
        if w not in mine:
            continue
        table.append(("ours (create, grow)", w, mine[w]))
        table.append(("scikit-learn (-, fit)", w, sklearn))
        table.append(("XGBoost (DMatrix, train)", w, json.loads(run_json(
            [sys.executable, "-c", PEER, "xgboost", path, str(w)]))))
    if a.rpart:
        table.append(("rpart (-, fit; one run)", 1, json.loads(run_json(
            ["Rscript", "--vanilla", "-e", RPART, path]))))
    train = a.rows * 4 // 5
    print("one Gini tree, depth 10, %d training rows x 28 inputs, %d cores, load %s"
          % (train, cores, " ".join("%.1f" % v for v in os.getloadavg())))
    print("%-26s %3s %9s %9s %9s %8s %9s %9s %7s" % ("tool", "w", "phase1 s", "phase2 s",
                                                      "total s", "/ ours", "ns/cell", "peak MiB",
                                                      "AUC"))
    for name, w, r in table:
        total = r["phase1"] + r["phase2"]
        base = mine.get(w, mine[min(mine)])
        ratio = total / (base["phase1"] + base["phase2"])
        print("%-26s %3d %9.3f %9.3f %9.3f %8.2f %9.2f %9.0f %7.4f" % (
            name, w, r["phase1"], r["phase2"], total, ratio, total * 1e9 / (train * 28.0),
            r["rss"], r["auc"]))


if __name__ == "__main__":
    main()
