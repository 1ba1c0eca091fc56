#!/usr/bin/python3
"""One Gini tree of depth 10 on a quiet machine and on a busy one, run by hand:

    /usr/bin/python3 bench/busy_machine_bench.py [--csv FILE] [--rows N] [--repeat R]
                                                  [--busy N] [--build DIR] [--base DIR]
                                                  [--no-peer]

Each run is `gxgrove run FILE --target y --class y --criterion gini
--max-depth 10 --bins 256 --min-branch-weight 20 --times` as a whole fresh
process (the CSV read included), with 8 workers and with 1, first on the
machine as it is ("quiet") and then beside N busy processes (`sh -c 'while
:; do :; done'`, N defaults to the processors there are), which the script
starts and stops itself. The rounds alternate quiet and busy, R times
(default 3), and each figure is the median of its R runs: the whole
process's wall time, the model's time (the create and grow phases of
--times: the engine's work after the CSV is read) and the growth phase
alone. With XGBoost (Debian's python3-xgboost and python3-pandas, hence
/usr/bin/python3; --no-peer leaves it out): hist, one round, max_bin 256, 8
threads on the same file, quiet and busy; its model time is the DMatrix and
the training. With --base DIR, another build (such as main's) runs beside
ours with 8 workers and 1 in every round, so that a change is judged in the
same run (ours over the base, quiet: wall, model and growth times and the
peak resident set). The peak of each of our runs (its own resident set at
its largest) is printed beside the file's size.

The ratios it reports, with their targets:
  busy 8 workers / busy 1 worker   <= 0.6  (more workers never slower)
  busy 8 workers / quiet 8 workers <= 2.5  (the run follows its fair share)
  quiet 8 workers: the model <= 0.5 s, or XGBoost / ours >= 16
Every figure comes from the same run, so that the ratios hold whatever the
machine did meanwhile; the load average (1 minute) is printed before each
round and at the end. The file (FILE, else N rows of
tools/make_csv_bench_data.py's numbers.csv: a binary target and 28 numeric
inputs, default 1,000,000 rows) is written once into /tmp/gx_csv_bench.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MAKE_DATA = os.path.join(ROOT, "tools", "make_csv_bench_data.py")

PEER = r"""
import sys, time
import numpy as np, pandas as pd, xgboost as xgb
d = pd.read_csv(sys.argv[1], dtype=np.float32)
x = d.drop(columns="y").to_numpy(dtype=np.float32)
y = d["y"].to_numpy().astype(np.int32)
t0 = time.perf_counter()
dm = xgb.DMatrix(x, label=y, nthread=8)
t1 = time.perf_counter()
xgb.train({"tree_method": "hist", "max_depth": 10, "max_bin": 256, "nthread": 8,
           "objective": "binary:logistic"}, dm, 1)
t2 = time.perf_counter()
print("model %.6f grow %.6f" % (t2 - t0, t2 - t1))
"""


def stop(message):
    sys.stderr.write("busy_machine_bench: " + message + "\n")
    sys.exit(2)


def load():
    return os.getloadavg()[0]


def data_file(a):
    if a.csv:
        return a.csv
    folder = "/tmp/gx_csv_bench"
    path = os.path.join(folder, "numbers.csv")
    if not os.path.exists(path):
        subprocess.run([sys.executable, MAKE_DATA, folder, "--rows", str(a.rows)], check=True)
    return path


class BusyProcesses:
    """N endless shell loops, started and stopped by their own process ids."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        time.sleep(0.5)  # let the scheduler see them
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
        for p in self.procs:
            p.wait()
        self.procs = []


def run_ours(gxgrove, path, workers):
    cmd = [gxgrove, "run", path, "--target", "y", "--class", "y", "--criterion", "gini",
           "--max-depth", "10", "--bins", "256", "--min-branch-weight", "20", "--times",
           "--workers", str(workers)]
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = proc.stderr.read()
    # The child's own peak resident set (kilobytes on Linux).
    _, code, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(code)
    if proc.returncode != 0:
        stop("gxgrove failed: " + err.strip()[-2000:])
    phases = {}
    for line in err.splitlines():
        if line.startswith("times:"):
            phases = dict((m.group(1), float(m.group(2)))
                          for m in re.finditer(r"(\w+) ([0-9.]+) s", line))
    nan = float("nan")
    return (wall, phases.get("grow", nan), phases.get("create", nan) + phases.get("grow", nan),
            usage.ru_maxrss / 1024.0)


def run_peer(path):
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", PEER, path], capture_output=True, text=True,
                          check=False)
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        return None
    words = done.stdout.split()
    return wall, float(words[-1]), float(words[-3]), float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--csv")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--busy", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--base")
    ap.add_argument("--no-peer", action="store_true")
    a = ap.parse_args()
    gxgrove = os.path.join(a.build, "gxgrove")
    if not os.path.exists(gxgrove):
        stop("build gxgrove first: cmake --build --preset release --target gxgrove vqgx3")
    path = data_file(a)
    peer = not a.no_peer
    if peer:
        try:
            subprocess.run([sys.executable, "-c", "import xgboost, pandas"], check=True,
                           capture_output=True)
        except subprocess.CalledProcessError:
            peer = False
    jobs = [("ours", 8), ("ours", 1)] + ([("xgboost", 8)] if peer else [])
    if a.base:
        jobs += [("base", 8), ("base", 1)]
    binaries = {"ours": gxgrove, "base": os.path.join(a.base or "", "gxgrove")}
    runs = {(kind, threads, busy): [] for kind, threads in jobs for busy in (False, True)}
    loads = []
    for r in range(a.repeat):
        for busy in (False, True):
            loads.append(("busy" if busy else "quiet", r + 1, load()))
            with BusyProcesses(a.busy if busy else 0):
                for kind, threads in jobs:
                    got = run_peer(path) if kind == "xgboost" else run_ours(binaries[kind], path, threads)
                    if got is not None:
                        runs[(kind, threads, busy)].append(got)
    loads.append(("end", 0, load()))

    def median(kind, threads, busy, which=0):
        values = [v[which] for v in runs[(kind, threads, busy)]]
        return statistics.median(values) if values else float("nan")

    print("one Gini tree, depth 10, bins 256, min leaf 20, on %s; %d processors, busy = beside %d "
          "busy processes; median of %d" % (path, os.cpu_count() or 1, a.busy, a.repeat))
    print("load average (1 min) before each round: " +
          ", ".join("%s %d: %.1f" % (k, i, v) if i else "%s: %.1f" % (k, v) for k, i, v in loads))
    print("model s: ours the create and grow phases of --times, XGBoost its DMatrix and "
          "training; wall s: the whole process")
    print("| run | threads | quiet wall s | quiet model s | quiet grow s | busy wall s | "
          "busy model s | busy grow s | busy / quiet (wall) | quiet peak MiB |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for kind, threads in jobs:
        q = [median(kind, threads, False, i) for i in (0, 2, 1, 3)]
        b = [median(kind, threads, True, i) for i in (0, 2, 1)]
        print("| %s | %d | %.2f | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.0f |"
              % (kind, threads, q[0], q[1], q[2], b[0], b[1], b[2], b[0] / q[0], q[3]))
    print("peak of ours, 8 workers, quiet: %.0f MiB; the file: %.0f MiB"
          % (median("ours", 8, False, 3), os.path.getsize(path) / 2.0 ** 20))
    b8, b1, q8 = median("ours", 8, True), median("ours", 1, True), median("ours", 8, False)
    print("busy 8 workers / busy 1 worker:   %.2f (target <= 0.6); growth alone %.2f"
          % (b8 / b1, median("ours", 8, True, 1) / median("ours", 1, True, 1)))
    print("busy 8 workers / quiet 8 workers: %.2f (target <= 2.5); growth alone %.2f"
          % (b8 / q8, median("ours", 8, True, 1) / median("ours", 8, False, 1)))
    model8 = median("ours", 8, False, 2)
    line = "quiet 8 workers: model %.3f s (target <= 0.5 s" % model8
    if peer:
        line += ", or XGBoost / ours >= 16: %.1f" % (median("xgboost", 8, False, 2) / model8)
    print(line + ")")
    if a.base:
        b8, b1, q8 = median("base", 8, True), median("base", 1, True), median("base", 8, False)
        print("base: busy 8 / busy 1 %.2f, busy 8 / quiet 8 %.2f, quiet 8 workers model %.3f s"
              % (b8 / b1, b8 / q8, median("base", 8, False, 2)))
        for threads in (8, 1):
            print("ours / base, quiet, %d workers: wall %.3f, model %.3f, grow %.3f, peak %.2f"
                  % tuple([threads] + [median("ours", threads, False, i) / median("base", threads, False, i)
                                       for i in (0, 2, 1, 3)]))


if __name__ == "__main__":
    main()
