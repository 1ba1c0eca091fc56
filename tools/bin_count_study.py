#!/usr/bin/python3
"""The bins of an interval input: held-out quality on public data sets and
the time of a large run, for each bin count, run by hand:

    /usr/bin/python3 tools/bin_count_study.py [--build DIR] [--bins 10,16,...]
        [--splits N] [--work DIR] [--jobs J] [--speed-rounds R] [--no-speed]

Quality: each data set is split at random into 70 % training and 30 %
test rows, N times (seeds 1 to N, default 10); on each split `gxgrove run`
grows a tree on the training rows at each bin count (nothing else set
but the target, and --workers 2), once as grown ("grown": the defaults)
and once pruned by the cross-validation of 10 folds ("pruned": --folds 10
with --prune error for an interval target, whose candidates come from the
tree; --prune misc --search 0:8/32 for a class target), and `gxgrove score`
runs its scoring code on the test rows. A third table prunes so on one
split, the odd rows training and the even ones test, at --seed 1 to N
(the folds' draw). The error on the test rows: the
mean squared error of an interval target, the misclassification rate of a
class target (the level of the largest predicted share). The tables give
the mean over the splits per data set, and over every data set and split
the mean of each bin count's error relative to the split's best, and how
often each bin count was the best or within 1 % of it.

The data sets (written on demand under the work folder; R's write.csv with
missing values as empty fields): interval targets: medv of MASS's Boston
(506 rows), the disease progression of scikit-learn's diabetes (442),
mag of R's quakes (1000); class targets: type of MASS's Pima.tr and
Pima.te together (532), the diagnosis of scikit-learn's breast cancer
(569), death of survival's flchain (7874; without futime and chapter,
which tell the outcome), recur of survival's rotterdam (2982; without
rtime, dtime and death). Needs Debian's r-base-core with r-cran-mass and
r-cran-survival, and python3-sklearn.

Speed: the 10^6 rows of 28 numbers of tools/make_csv_bench_data.py (made
on demand), `gxgrove run` as a whole process at 8 workers at each bin
count, alternated over R rounds (default 5), the median wall time with the
load average: the defaults (an entropy tree of depth 6) and the peer
benchmark's job (Gini, depth 10, --min-branch-weight 20).
"""

import argparse
import concurrent.futures
import csv
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

R_DATA = r"""
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
library(MASS); library(survival)
w <- function(d, name) write.csv(d, file.path(out, paste0(name, ".csv")), row.names = FALSE, na = "")
w(Boston, "boston")
w(rbind(Pima.tr, Pima.te), "pima")
w(quakes, "quakes")
f <- flchain; f$futime <- NULL; f$chapter <- NULL; w(f, "flchain")
r <- rotterdam; r$pid <- NULL; r$rtime <- NULL; r$dtime <- NULL; r$death <- NULL; w(r, "rotterdam")
"""

# name, file, target, class target
DATA_SETS = [
    ("housing (Boston)", "boston", "medv", False),
    ("diabetes", "diabetes", "progression", False),
    ("quakes", "quakes", "mag", False),
    ("Pima", "pima", "type", True),
    ("breast cancer", "breast_cancer", "diagnosis", True),
    ("flchain", "flchain", "death", True),
    ("rotterdam", "rotterdam", "recur", True),
]


def stop(message):
    sys.stderr.write("bin_count_study: " + message + "\n")
    sys.exit(2)


def write_rows(path, header, rows):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(header)
        out.writerows(rows)


def make_data(work):
    data = os.path.join(work, "data")
    if all(os.path.exists(os.path.join(data, f + ".csv")) for _, f, _, _ in DATA_SETS):
        return data
    os.makedirs(data, exist_ok=True)
    subprocess.run(["Rscript", "--vanilla", "-e", R_DATA, data], check=True)
    from sklearn import datasets
    d = datasets.load_diabetes(scaled=False)
    names = [n.replace(" ", "_") for n in d.feature_names]
    write_rows(os.path.join(data, "diabetes.csv"), names + ["progression"],
               [list(x) + [y] for x, y in zip(d.data.tolist(), d.target.tolist())])
    b = datasets.load_breast_cancer()
    names = [n.replace(" ", "_") for n in b.feature_names]
    write_rows(os.path.join(data, "breast_cancer.csv"), names + ["diagnosis"],
               [list(x) + [b.target_names[y]] for x, y in zip(b.data.tolist(), b.target.tolist())])
    return data


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def split(data, name, seed, work):
    """The training and test files of a split: 70 % / 30 % at random, or
    with seed 0 the odd rows (the first, the third, ...) and the even ones."""
    import numpy as np
    folder = os.path.join(work, "splits", name)
    os.makedirs(folder, exist_ok=True)
    train = os.path.join(folder, "train_%d.csv" % seed)
    test = os.path.join(folder, "test_%d.csv" % seed)
    if not os.path.exists(test):
        header, rows = read_csv(os.path.join(data, name + ".csv"))
        if seed == 0:
            order = list(range(0, len(rows), 2)) + list(range(1, len(rows), 2))
            cut = (len(rows) + 1) // 2
        else:
            order = np.random.default_rng(seed).permutation(len(rows))
            cut = int(round(0.7 * len(rows)))
        write_rows(train, header, [rows[i] for i in order[:cut]])
        write_rows(test, header, [rows[i] for i in order[cut:]])
    return train, test


def test_error(scored, target, is_class):
    header, rows = read_csv(scored)
    at = header.index(target)
    shares = [i for i, h in enumerate(header) if h.startswith("P_" + target)]
    if not is_class:
        pred = shares[0]
        errors = [(float(r[pred]) - float(r[at])) ** 2 for r in rows if r[at] != "" and r[pred] != ""]
        return sum(errors) / len(errors)
    levels = [header[i][len("P_" + target):] for i in shares]
    wrong = counted = 0
    for r in rows:
        if r[at] == "" or r[shares[0]] == "":
            continue
        values = [float(r[i]) for i in shares]
        best = levels[values.index(max(values))]
        counted += 1
        wrong += best != r[at].strip()
    return wrong / counted


def one_fit(gxgrove, train, test, target, is_class, bins, config, seed, out):
    args = [gxgrove, "run", train, "--target", target, "--workers", "2", "--bins", str(bins),
            "--out", out, "--code"]
    if is_class:
        args += ["--class", target]
    if seed is not None:
        args += ["--seed", str(seed)]
    if config != "grown":
        args += ["--folds", "10"] + (["--prune", "misc", "--search", "0:8/32"] if is_class else ["--prune", "error"])
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        return float("nan"), done.stderr.strip()[-300:]
    scored = out + ".scored.csv"
    done = subprocess.run([gxgrove, "score", os.path.join(out, "score.code"), test, "--workers", "2",
                           "--out", scored], capture_output=True, text=True)
    if done.returncode != 0:
        return float("nan"), done.stderr.strip()[-300:]
    return test_error(scored, target, is_class), ""


def quality(a, gxgrove, work):
    data = make_data(work)
    # The configurations: the split's seed, or the odd and even rows with
    # the run's --seed (the folds' draw) from 1 to N.
    configs = [("grown", False), ("pruned", False), ("pruned, odd rows train, even rows test", True)]
    jobs = []
    for title, name, target, is_class in DATA_SETS:
        for seed in range(1, a.splits + 1):
            for config, odd_even in configs:
                train, test = split(data, name, 0 if odd_even else seed, work)
                for bins in a.bins:
                    out = os.path.join(work, "fits", "%s_%d_%s_%d" % (name, seed, config.split(",")[0] +
                                                                      ("_oddeven" if odd_even else ""), bins))
                    jobs.append(((title, config, seed, bins), (gxgrove, train, test, target, is_class, bins,
                                                               config, seed if odd_even else None, out)))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(one_fit, *args): key for key, args in jobs}
        for f in concurrent.futures.as_completed(futures):
            error, why = f.result()
            if why:
                print("failed: %s: %s" % (futures[f], why), file=sys.stderr)
            results[futures[f]] = error
    for config, odd_even in configs:
        print("\n%s: the mean test error over %d %s (MSE for an interval target, misclassification "
              "rate for a class target)\n" % (config, a.splits, "seeds" if odd_even else "splits"))
        print("| data set | " + " | ".join("%d bins" % b for b in a.bins) + " |")
        print("|---|" + "--:|" * len(a.bins))
        relative = {b: [] for b in a.bins}
        wins = {b: 0 for b in a.bins}
        near = {b: 0 for b in a.bins}
        for title, _, _, _ in DATA_SETS:
            means = []
            for b in a.bins:
                errors = [results[(title, config, s, b)] for s in range(1, a.splits + 1)]
                means.append(statistics.mean(errors))
            print("| %s | " % title + " | ".join("%.4g" % m for m in means) + " |")
            for s in range(1, a.splits + 1):
                errors = {b: results[(title, config, s, b)] for b in a.bins}
                best = min(errors.values())
                for b in a.bins:
                    relative[b].append(errors[b] / best if best > 0 else 1.0)
                    wins[b] += errors[b] == best
                    near[b] += errors[b] <= best * 1.01
        print("| error / the split's best (mean) | " +
              " | ".join("%.3f" % statistics.mean(relative[b]) for b in a.bins) + " |")
        print("| the best of its split | " + " | ".join("%d" % wins[b] for b in a.bins) + " |")
        print("| within 1 % of the best | " + " | ".join("%d" % near[b] for b in a.bins) + " |")


def speed(a, gxgrove, work):
    path = os.path.join(work, "bench", "numbers.csv")
    if not os.path.exists(path):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_csv_bench_data.py"),
                        os.path.dirname(path)], check=True)
    jobs = [("defaults", []),
            ("Gini, depth 10, min weight 20", ["--criterion", "gini", "--max-depth", "10",
                                               "--min-branch-weight", "20"])]
    walls = {(j, b): [] for j, _ in jobs for b in a.bins}
    loads = [os.getloadavg()[0]]
    for _ in range(a.speed_rounds):
        for j, extra in jobs:
            for b in a.bins:
                args = [gxgrove, "run", path, "--target", "y", "--class", "y", "--workers", "8",
                        "--bins", str(b)] + extra
                t = time.perf_counter()
                done = subprocess.run(args, capture_output=True, text=True)
                walls[(j, b)].append(time.perf_counter() - t)
                if done.returncode != 0:
                    stop("the speed run failed: " + done.stderr[-300:])
                loads.append(os.getloadavg()[0])
    print("\n10^6 rows of 28 numbers, 8 workers, whole processes: the median wall time in seconds of %d "
          "runs, alternated (load average %.1f to %.1f)\n" % (a.speed_rounds, min(loads), max(loads)))
    print("| job | " + " | ".join("%d bins" % b for b in a.bins) + " |")
    print("|---|" + "--:|" * len(a.bins))
    for j, _ in jobs:
        print("| %s | " % j + " | ".join("%.2f" % statistics.median(walls[(j, b)]) for b in a.bins) + " |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--bins", default="10,16,32,64,128,256,512,1024")
    ap.add_argument("--splits", type=int, default=10)
    ap.add_argument("--work", default="/tmp/gx_bin_count_study")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--speed-rounds", type=int, default=5)
    ap.add_argument("--no-speed", action="store_true")
    ap.add_argument("--no-quality", action="store_true")
    a = ap.parse_args()
    a.bins = [int(b) for b in a.bins.split(",")]
    gxgrove = os.path.join(a.build, "gxgrove")
    if not os.path.exists(gxgrove):
        stop("build gxgrove first: cmake --build --preset release --target gxgrove vqgx3")
    os.makedirs(a.work, exist_ok=True)
    if not a.no_quality:
        quality(a, gxgrove, a.work)
    if not a.no_speed:
        speed(a, gxgrove, a.work)


if __name__ == "__main__":
    main()
