#!/usr/bin/env python3
"""The grid against a local run of the same processors, through the program
as a user runs it: fresh `gxgrove run` processes on one file, a grid of two
ranks with half the workers each (`--grid 2 --workers 4` on 8 processors)
against one process with a worker per processor (`--workers 8`), growing a
Gini tree of depth 10 over 256 bins.

Three ways of running, each timed as a whole command (reading, the grid's
start-up, growth, the outputs):
  fit    no --out: the tree and its outline only
  out    --out DIR: the program's default outputs
  dump   --out DIR and the data dump (table 24): --out DIR --data-dump
  start  Open MPI's start and end alone: mpirun (with the program's options)
         of two ranks of a program that calls MPI_Init_thread and
         MPI_Finalize only (built here with mpicc), against the local fit:
         the least a grid run can cost over a local one

Each way runs --runs times (3 unless told) in alternating order, local first
on odd runs, grid first on even ones; the medians and their ratio (grid over
local; the target is at most 1.3) are printed with the load average (over a
minute) before and after the way's runs. The machine is shared: ratios in one run are what
count, and a load above the processor count says the figures are noisy.

The file: numbers.csv of tools/make_csv_bench_data.py (1,000,000 rows of a 0/1
target and 28 numbers) in the folder GX_CSV_BENCH_DIR names, else
/tmp/gx_csv_bench. As root the grid needs OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1.

usage: grid_vs_local.py [--program PATH] [--data FILE] [--runs N]
                        [--processors N] [--dump-args "ARGS"]
                        [--ways fit,out,dump,start]
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = ["--target", "y", "--class", "y", "--criterion", "gini", "--max-depth", "10", "--bins", "256"]


def load():
    """The load average over the last minute."""
    return os.getloadavg()[0]


def run_once(program, data, args):
    """The command's wall time in seconds; exits the script when it fails."""
    command = [program, "run", data] + MODEL + args
    start = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command), done.stderr[-2000:]))
    return seconds


BARE = r"""
#include <mpi.h>
int main(int argc, char** argv) {
  int provided;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Finalize();
  return 0;
}
"""


def build_bare(work):
    """A program that starts Open MPI and ends it, built with mpicc."""
    source = os.path.join(work, "bare.c")
    with open(source, "w") as f:
        f.write(BARE)
    program = os.path.join(work, "bare")
    subprocess.run(["mpicc", "-O2", source, "-o", program], check=True)
    return program


def bare_start(bare):
    """The wall time of mpirun's two ranks that start Open MPI and end it."""
    command = ["mpirun", "--bind-to", "none", "-np", "2"]
    for name, value in (("mpi_yield_when_idle", "1"), ("pml", "ob1"), ("btl", "self,vader")):
        if "OMPI_MCA_" + name not in os.environ:
            command += ["--mca", name, value]
    start = time.monotonic()
    done = subprocess.run(command + [bare], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command), done.stderr[-2000:]))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build", "release", "gxgrove"))
    folder = os.environ.get("GX_CSV_BENCH_DIR", "/tmp/gx_csv_bench")
    parser.add_argument("--data", default=os.path.join(folder, "numbers.csv"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--processors", type=int, default=os.cpu_count() or 8)
    parser.add_argument("--dump-args", default="--data-dump",
                        help="what asks for the data dump [--data-dump]")
    parser.add_argument("--ways", default="fit,out,dump")
    a = parser.parse_args()
    if not os.path.exists(a.data):
        sys.exit("no %s: make it with tools/make_csv_bench_data.py" % a.data)
    half = max(a.processors // 2, 1)
    sides = {"local": ["--workers", str(a.processors)],
             "grid": ["--grid", "2", "--workers", str(half)]}
    work = tempfile.mkdtemp(prefix="gx_grid_vs_local_")
    bare = build_bare(work) if "start" in a.ways.split(",") else None
    print("program %s\ndata %s\nlocal %s, grid %s, %d runs each" %
          (a.program, a.data, " ".join(sides["local"]), " ".join(sides["grid"]), a.runs))
    print("%-5s %10s %10s %7s %12s %11s" % ("way", "local s", "grid s", "ratio", "load before",
                                            "load after"))
    try:
        for way in a.ways.split(","):
            extra = []
            if way in ("out", "dump"):
                extra = ["--out", os.path.join(work, "out")]
            if way == "dump":
                extra += shlex.split(a.dump_args)
            before = load()
            times = {"local": [], "grid": []}
            for r in range(a.runs):
                order = ["local", "grid"] if r % 2 == 0 else ["grid", "local"]
                for side in order:
                    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
                    if way == "start" and side == "grid":
                        times[side].append(bare_start(bare))
                    else:
                        times[side].append(run_once(a.program, a.data, sides[side] + extra))
            local = statistics.median(times["local"])
            grid = statistics.median(times["grid"])
            print("%-5s %10.2f %10.2f %7.2f %12.1f %11.1f" % (way, local, grid, grid / local, before,
                                                              load()))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
