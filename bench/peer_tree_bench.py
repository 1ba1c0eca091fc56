#!/usr/bin/python3
"""One Gini tree of depth 10 side by side, run by hand:

    /usr/bin/python3 bench/peer_tree_bench.py [--rows N] [--build DIR] [--rpart]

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
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TOOLS = os.path.join(ROOT, "tools", "grow_peer_fixtures.py")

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
    a = ap.parse_args()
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
