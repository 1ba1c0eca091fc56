#!/usr/bin/env python3
"""A model of a grid fit's cost, measured on this machine and carried to
machines we do not have.

What it measures (fresh `gxgrove run` processes, Gini trees over 256 bins):
  - the messages of a split: two grid runs (--grid 2 --workers H, H half the
    processors) of different depths, each with bench's message-passing
    profile (libgx_mpi_counts.so) preloaded into its processes; the
    difference of the counts over the difference of the splits gives, per
    split and operation, the calls and the bytes one process hands over;
  - the work of a split and of a row: local runs (--workers P, P the
    processors) on the whole file and on its first quarter; the grow phase of
    the timing table (14) over the splits is a + b N (a the split's fixed
    work, the search among them; b its work per row), and the rest of the
    command's time is r0 + r N (reading and loading the rows);
  - the grid's start-up: a grid run against a local run on a small file.

What it predicts, for M machines of P processors each over a network of
latency alpha and bandwidth beta (10 GbE unless told), N rows and S splits:
  one machine   r0 + r N + S (a + b N)
  M machines    start + r0 + R + S (a + b N / M + c(M))
where R is r N / M (each rank reads only its share of the rows; the program
reads the file's header alone and learns the columns' description from the
root), and c(M) the time of a split's messages: per operation, calls x
hops x alpha + bytes x hops / beta, hops = ceil(log2 M) for a broadcast or a
reduce (a binomial tree), twice that for a combine-to-all, one for a
gather (whose bytes are every process's) or a point-to-point call. Rows per
machine beyond the memory of one machine are not checked.

usage: grid_cost_model.py [--program PATH] [--data FILE] [--rows N] [--splits S]
                          [--machines 4,16] [--latency-us A] [--bandwidth-gbit B]
The data file is numbers.csv of tools/make_csv_bench_data.py (GX_CSV_BENCH_DIR
or /tmp/gx_csv_bench); as root the grid needs OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.
"""
import argparse
import glob
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = ["--target", "y", "--class", "y", "--criterion", "gini", "--bins", "256"]
OPS = ["bcast", "reduce", "allreduce", "gatherv", "send", "recv"]


def run(program, args, env=None):
    """(wall seconds, stdout); exits the script when the command fails."""
    start = time.monotonic()
    done = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=env)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(args), done.stderr[-2000:]))
    return seconds, done.stdout


def splits_of(out):
    """The splits of the run's tree: its leaves less one, from the row of
    statistics that the program prints for it."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        words = line.split()
        if words[:1] == ["Tree"] and "NumLeaves" in words and i + 1 < len(lines):
            return int(lines[i + 1].split()[words.index("NumLeaves")]) - 1
    sys.exit("no leaf count in the program's output")


def grow_seconds(out_dir):
    with open(os.path.join(out_dir, "tables", "14-timing.csv")) as f:
        for line in f:
            if line.startswith("Grow trees,"):
                return float(line.split(",")[1])
    sys.exit("no grow phase in the timing table")


def message_counts(prefix):
    """Per operation (calls, bytes) of the busiest process: the root."""
    per_rank = []
    for path in sorted(glob.glob(prefix + ".*")):
        counts = {}
        with open(path) as f:
            for line in f:
                op, calls, bytes_, _ = line.split()
                counts[op] = (int(calls), int(bytes_))
        per_rank.append(counts)
    if not per_rank:
        sys.exit("no message counts: is %s built?" % prefix)
    return max(per_rank, key=lambda c: sum(v[1] for v in c.values()))


def head_file(data, rows, path):
    with open(data) as src, open(path, "w") as dst:
        for i, line in enumerate(src):
            if i > rows:
                break
            dst.write(line)


def measure(a, work):
    processors = a.processors
    half = max(processors // 2, 1)
    env = dict(os.environ)
    env["LD_PRELOAD"] = a.profile
    grid = ["--grid", "2", "--workers", str(half)]
    print("measuring (load average %.1f)..." % os.getloadavg()[0], flush=True)
    per = {}
    splits = []
    for depth in ("6", "10"):
        prefix = os.path.join(work, "counts-" + depth)
        env["GX_MPI_COUNTS"] = prefix
        _, out = run(a.program, ["run", a.data] + MODEL + ["--max-depth", depth] + grid, env)
        splits.append(splits_of(out))
        per[depth] = message_counts(prefix)
    ds = splits[1] - splits[0]
    if ds <= 0:
        sys.exit("the deeper tree has no more splits")
    messages = {op: ((per["10"][op][0] - per["6"][op][0]) / ds,
                     (per["10"][op][1] - per["6"][op][1]) / ds) for op in OPS}
    # The local work: a split's fixed part and its part per row; the read.
    quarter_rows = a.rows // 4
    quarter = os.path.join(work, "quarter.csv")
    head_file(a.data, quarter_rows, quarter)
    points = []
    for data, rows in ((quarter, quarter_rows), (a.data, a.rows)):
        args = ["run", data] + MODEL + ["--max-depth", "10", "--workers", str(processors)]
        out_dir = os.path.join(work, "out")
        shutil.rmtree(out_dir, ignore_errors=True)
        run(a.program, args + ["--out", out_dir, "--tables"])
        grow = grow_seconds(out_dir)
        wall, out = run(a.program, args)
        points.append((rows, grow / splits_of(out), wall - grow))
    (n1, g1, w1), (n2, g2, w2) = points
    b = (g2 - g1) / (n2 - n1)
    r = (w2 - w1) / (n2 - n1)
    small = os.path.join(HERE, "..", "examples", "survey.csv")
    local_small, _ = run(a.program, ["run", small, "--target", "Exer"])
    grid_small, _ = run(a.program, ["run", small, "--target", "Exer"] + grid)
    return {"messages": messages, "a": g1 - b * n1, "b": b, "r": r, "r0": w1 - r * n1,
            "start": max(grid_small - local_small, 0.0), "load": os.getloadavg()[0]}


def hops(op, machines):
    tree = math.ceil(math.log2(machines)) if machines > 1 else 0
    return {"bcast": tree, "reduce": tree, "allreduce": 2 * tree}.get(op, 1 if machines > 1 else 0)


def split_messages(m, machines, alpha, beta):
    total = 0.0
    for op, (calls, bytes_) in m["messages"].items():
        h = hops(op, machines)
        if op == "gatherv":
            bytes_ *= machines
        total += calls * h * alpha + bytes_ * h / beta
    return total


def predict(m, machines, rows, splits, alpha, beta, read_rows):
    """(read, grow, messages) seconds of a fit on `machines` machines, each
    process reading `read_rows` rows."""
    if machines == 1:
        return m["r0"] + m["r"] * rows, splits * (m["a"] + m["b"] * rows), 0.0
    read = m["start"] + m["r0"] + m["r"] * read_rows
    compute = splits * (m["a"] + m["b"] * rows / machines)
    return read, compute, splits * split_messages(m, machines, alpha, beta)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--program", default=os.path.join(HERE, "..", "build", "release", "gxgrove"))
    folder = os.environ.get("GX_CSV_BENCH_DIR", "/tmp/gx_csv_bench")
    p.add_argument("--data", default=os.path.join(folder, "numbers.csv"))
    p.add_argument("--profile",
                   default=os.path.join(HERE, "..", "build", "release", "bench", "libgx_mpi_counts.so"))
    p.add_argument("--processors", type=int, default=os.cpu_count() or 8)
    p.add_argument("--rows", type=int, default=1000000, help="rows of the data file")
    p.add_argument("--predict-rows", type=float, default=1e8)
    p.add_argument("--splits", type=int, default=1000)
    p.add_argument("--machines", default="4,16")
    p.add_argument("--latency-us", type=float, default=25.0)
    p.add_argument("--bandwidth-gbit", type=float, default=10.0)
    a = p.parse_args()
    if not os.path.exists(a.data):
        sys.exit("no %s: make it with tools/make_csv_bench_data.py" % a.data)
    work = tempfile.mkdtemp(prefix="gx_grid_cost_")
    try:
        m = measure(a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    alpha = a.latency_us * 1e-6
    beta = a.bandwidth_gbit * 1e9 / 8
    print("\nmeasured here (load average %.1f at the end):" % m["load"])
    for op, (calls, bytes_) in m["messages"].items():
        if calls > 0:
            print("  %-9s %6.2f calls %10.0f bytes a split (one process)" % (op, calls, bytes_))
    print("  a split: %.3f ms fixed, %.3f ns a row; reading and loading: %.3f s + %.3f us a row;"
          " grid start-up %.2f s" % (m["a"] * 1e3, m["b"] * 1e9, m["r0"], m["r"] * 1e6, m["start"]))
    print("\npredicted fit of %.0e rows, %d splits, machines of %d processors, %.0f us latency, "
          "%.0f Gbit/s:" % (a.predict_rows, a.splits, a.processors, a.latency_us, a.bandwidth_gbit))
    print("%-9s %-24s %9s %9s %9s %9s %8s" % ("machines", "reading", "read s", "grow s", "messages s",
                                              "total s", "speed-up"))
    one = None
    n = a.predict_rows
    for machines in [1] + [int(x) for x in a.machines.split(",")]:
        ways = [("one process", n)] if machines == 1 else [("each rank its share", n / machines)]
        for how, read_rows in ways:
            read, compute, comm = predict(m, machines, n, a.splits, alpha, beta, read_rows)
            total = read + compute + comm
            one = total if machines == 1 else one
            print("%-9d %-24s %9.1f %9.1f %9.1f %9.1f %8.2f" % (machines, how, read, compute, comm,
                                                                 total, one / total))

if __name__ == "__main__":
    main()
