#!/usr/bin/python3
"""Deep trees side by side with scikit-learn, run by hand:

    /usr/bin/python3 bench/deep_tree_bench.py [--build DIR] [--rows 10000,30000,90000,300000]
                                              [--depths 20,150] [--targets interval,class]
                                              [--workers 4] [--repeat R] [--pruned [--folds]] [--out]

The data (bench/deep_tree_data.py, beside this script): nine normal inputs,
y = 3 x0 + sin(2 x1) + x2 x3 + N(0, 1), and its class form c = (y > 0). Per
target, depth and row count: `gxgrove run FILE --target y` (interval) or
`--target c --class c --criterion gini` (class) with `--max-depth D
--workers W` and every other setting at its default, as a whole process
(its wall time, the CSV read included), and scikit-learn's
DecisionTreeRegressor / DecisionTreeClassifier(max_depth=D) fit on the
same rows (its fit alone, after numpy read the file). The runs alternate
(each round runs each once) and each figure is the median of R rounds
(default 3); the load average is printed before each round.

Ratios, with the issue's targets: ours over scikit-learn's fit at each row
count (<= 1 from 30,000 rows up), and our time from 90,000 to 300,000 rows
over scikit-learn's own ratio (<= 1.15). With --pruned also, per target and
depth: --prune ase (interval), --prune gini and --prune pessimistic
(class), --prune lift --validation 0.3 (class) and with --folds --folds 4,
each over the unpruned run (<= 1.5). With --out: the result tables' time (gxgrove's
--times, phase "tables") per row of the tables written.

Needs Debian's python3 with python3-numpy and python3-sklearn (without
scikit-learn its column is left out).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import deep_tree_data  # noqa: E402

INPUTS = ",".join("x%d" % j for j in range(9))

PEER = r"""
import sys, time
import numpy as np
path, target, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = np.loadtxt(path, delimiter=",", skiprows=1)
x = d[:, :9]
if target == "interval":
    from sklearn.tree import DecisionTreeRegressor as T
    y = d[:, 9]
else:
    from sklearn.tree import DecisionTreeClassifier as T
    y = d[:, 10].astype(np.int64)
t0 = time.perf_counter()
m = T(max_depth=depth).fit(x, y)
print(time.perf_counter() - t0, m.get_n_leaves())
"""


def have_sklearn():
    done = subprocess.run(["/usr/bin/python3", "-c", "import sklearn, numpy"], capture_output=True)
    return done.returncode == 0


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def target_args(target):
    if target == "interval":
        return ["--target", "y", "--inputs", INPUTS]
    return ["--target", "c", "--class", "c", "--criterion", "gini", "--inputs", INPUTS]


def run_ours(build, path, target, depth, workers, extra, out=None):
    cmd = [os.path.join(build, "gxgrove"), "run", path] + target_args(target) + [
        "--max-depth", str(depth), "--workers", str(workers), "--times"] + extra
    if out is not None:
        cmd += ["--out", out]
    t0 = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        sys.exit("gxgrove failed (%d): %s" % (done.returncode, done.stderr.strip()[-400:]))
    leaves = re.search(r"training\s+(\d+)", done.stdout)
    tables = re.search(r"tables ([0-9.]+) s", done.stdout + done.stderr)
    return wall, int(leaves.group(1)) if leaves else -1, float(tables.group(1)) if tables else None


def run_peer(path, target, depth):
    done = subprocess.run(["/usr/bin/python3", "-c", PEER, path, target, str(depth)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("scikit-learn failed: " + done.stderr.strip()[-400:])
    seconds, leaves = done.stdout.split()
    return float(seconds), int(leaves)


def table_rows(out):
    rows = 0
    for name in os.listdir(os.path.join(out, "tables")):
        if name.endswith(".csv"):
            with open(os.path.join(out, "tables", name), "rb") as f:
                rows += sum(1 for _ in f) - 1
    return rows


PRUNED = {
    "interval": [("prune ase", ["--prune", "ase"])],
    "class": [("prune gini", ["--prune", "gini"]), ("prune pessimistic", ["--prune", "pessimistic"]),
              ("prune lift, validation 0.3", ["--prune", "lift", "--validation", "0.3"])],
}
FOLDS = ("folds 4", ["--folds", "4"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rows", default="10000,30000,90000,300000")
    ap.add_argument("--depths", default="20,150")
    ap.add_argument("--targets", default="interval,class")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--pruned", action="store_true")
    ap.add_argument("--folds", action="store_true", help="with --pruned, --folds 4 too")
    ap.add_argument("--out", action="store_true")
    a = ap.parse_args()
    rows = [int(r) for r in a.rows.split(",")]
    peer = have_sklearn()
    work = tempfile.mkdtemp(prefix="gx-deep-")
    files = {}
    for n in rows:
        files[n] = os.path.join(work, "deep-%d.csv" % n)
        deep_tree_data.write(n, files[n])
    for target in a.targets.split(","):
        for depth in [int(d) for d in a.depths.split(",")]:
            print("== %s target, depth %d, %d workers" % (target, depth, a.workers))
            ours = {}
            theirs = {}
            for n in rows:
                o, p, leaves = [], [], (0, 0)
                for _ in range(a.repeat):
                    print("   load %s" % load())
                    wall, ours_leaves, _ = run_ours(a.build, files[n], target, depth, a.workers, [])
                    o.append(wall)
                    if peer:
                        seconds, peer_leaves = run_peer(files[n], target, depth)
                        p.append(seconds)
                        leaves = (ours_leaves, peer_leaves)
                    else:
                        leaves = (ours_leaves, 0)
                ours[n] = statistics.median(o)
                theirs[n] = statistics.median(p) if p else None
                line = "%8d rows: ours %.3f s (%d leaves)" % (n, ours[n], leaves[0])
                if theirs[n]:
                    line += ", scikit-learn fit %.3f s (%d leaves), ours / theirs %.2f" % (
                        theirs[n], leaves[1], ours[n] / theirs[n])
                print(line)
                if a.pruned:
                    for name, extra in PRUNED[target] + ([FOLDS] if a.folds else []):
                        t = statistics.median(
                            run_ours(a.build, files[n], target, depth, a.workers, extra)[0]
                            for _ in range(a.repeat))
                        print("           %-28s %.3f s, over unpruned %.2f" % (name, t, t / ours[n]))
                if a.out:
                    out = os.path.join(work, "out")
                    wall, _, tables = run_ours(a.build, files[n], target, depth, a.workers, [], out)
                    rows_written = table_rows(out)
                    if tables is None:
                        print("           --out: %.3f s, %d table rows" % (wall, rows_written))
                    else:
                        print("           --out: %.3f s, tables %.3f s for %d rows (%.2f us a row)" % (
                            wall, tables, rows_written, 1e6 * tables / max(rows_written, 1)))
            if len(rows) >= 2 and all(theirs.get(n) for n in rows[-2:]):
                lo, hi = rows[-2], rows[-1]
                growth = (ours[hi] / ours[lo]) / (theirs[hi] / theirs[lo])
                print("   from %d to %d rows: ours x%.2f, scikit-learn x%.2f, ratio %.2f (target <= 1.15)" % (
                    lo, hi, ours[hi] / ours[lo], theirs[hi] / theirs[lo], growth))
    print("load %s" % load())


if __name__ == "__main__":
    main()
