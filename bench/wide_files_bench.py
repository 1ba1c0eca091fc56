#!/usr/bin/python3
"""Wide files as a user runs them: `gxgrove run FILE --target y --class y`
as whole fresh processes under /usr/bin/time (Debian's package time), on
files of 200 rows of C integer columns (0 to 99) and a 0/1 class y, written
by bench/wide_csv.py beside this script:

    /usr/bin/python3 bench/wide_files_bench.py [--build DIR] [--columns 1000,10000,100000]
                                               [--repeat R] [--work DIR] [--no-sklearn]

For each width: 1 and 8 workers without --out, 8 workers with --out DIR;
at 10^4 columns also a file of 10^4 text columns of 5 levels each (1 and 8
workers, and 8 with --out) and a run whose --inputs names 10^4 columns (8
workers); and scikit-learn's read and fit in the same run (pandas.read_csv,
then DecisionTreeClassifier().fit on the integer columns, timed as a whole
python3 process), where Debian's python3 has python3-sklearn and
python3-pandas. Each figure is the median of R runs (default 3) of the wall
time and the peak resident set; the runs alternate (every command once per
round). The load average is printed before each round.

The ratios printed, with their limits:
  at the widest file, 8 workers: our wall time over scikit-learn's read + fit
    (<= 1) and our peak over its peak (<= 1)
  10^4 -> 10^5 columns, 8 workers: the time's growth (<= 12)
  at every width: the 8-worker peak over the 1-worker peak (<= 1.5)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import wide_csv  # noqa: E402

SKLEARN = r"""
import sys
import pandas
from sklearn.tree import DecisionTreeClassifier
frame = pandas.read_csv(sys.argv[1])
y = frame.pop("y")
DecisionTreeClassifier(random_state=1).fit(frame.to_numpy(), y.to_numpy())
"""


def timed(command):
    """Wall seconds and peak MiB of a command; exits when it fails."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        done = subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%e %M"] + command,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command)[:300], done.stderr[-2000:]))
        wall, kib = t.read().split()[-2:]
    return float(wall), int(kib) / 1024.0


def has_sklearn():
    return subprocess.run(["/usr/bin/python3", "-c", "import sklearn, pandas"],
                          capture_output=True).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--columns", default="1000,10000,100000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--no-sklearn", action="store_true")
    a = ap.parse_args()
    program = os.path.join(a.build, "gxgrove")
    work = a.work or tempfile.mkdtemp(prefix="gx-wide-")
    os.makedirs(work, exist_ok=True)
    widths = [int(c) for c in a.columns.split(",")]
    sklearn = not a.no_sklearn and has_sklearn()
    model = ["--target", "y", "--class", "y"]
    out_dir = os.path.join(work, "out")

    commands = []  # (label, width, command)
    for c in widths:
        path = os.path.join(work, "ints-%d.csv" % c)
        if not os.path.exists(path):
            wide_csv.write(path, c, 200, False, 5, 1)
        for w in (1, 8):
            commands.append(("%d ints, %d workers" % (c, w), c, w,
                             [program, "run", path] + model + ["--workers", str(w)]))
        commands.append(("%d ints, 8 workers, --out" % c, c, 8,
                         [program, "run", path] + model + ["--workers", "8", "--out", out_dir]))
        if c == 10000:
            names = ",".join("v%d" % j for j in range(c))
            commands.append(("%d ints, 8 workers, --inputs of %d" % (c, c), c, 8,
                             [program, "run", path] + model + ["--workers", "8", "--inputs", names]))
            texts = os.path.join(work, "texts-%d.csv" % c)
            if not os.path.exists(texts):
                wide_csv.write(texts, c, 200, True, 5, 2)
            for w in (1, 8):
                commands.append(("%d texts, %d workers" % (c, w), -c, w,
                                 [program, "run", texts] + model + ["--workers", str(w)]))
            commands.append(("%d texts, 8 workers, --out" % c, -c, 8,
                             [program, "run", texts] + model + ["--workers", "8", "--out", out_dir]))
        if sklearn:
            commands.append(("%d ints, scikit-learn read + fit" % c, c, 0,
                             ["/usr/bin/python3", "-c", SKLEARN, path]))

    figures = {label: [] for label, _, _, _ in commands}
    for r in range(a.repeat):
        print("round %d, load average %.2f" % (r + 1, os.getloadavg()[0]), flush=True)
        for label, _, _, command in commands:
            shutil.rmtree(out_dir, ignore_errors=True)
            figures[label].append(timed(command))
    shutil.rmtree(out_dir, ignore_errors=True)

    def median(label, k):
        return statistics.median(f[k] for f in figures[label])

    print("\n%-46s %10s %10s" % ("run", "wall s", "peak MiB"))
    for label, _, _, _ in commands:
        print("%-46s %10.2f %10.0f" % (label, median(label, 0), median(label, 1)))
    print()
    for c in widths:
        one, eight = "%d ints, 1 workers" % c, "%d ints, 8 workers" % c
        print("%d ints: 8-worker peak / 1-worker peak %.2f (<= 1.5)" % (c, median(eight, 1) / median(one, 1)))
    if 10000 in widths:
        print("10000 texts: 8-worker peak / 1-worker peak %.2f (<= 1.5)"
              % (median("10000 texts, 8 workers", 1) / median("10000 texts, 1 workers", 1)))
    if 10000 in widths and 100000 in widths:
        print("10^4 -> 10^5 columns, 8 workers: time x %.2f (<= 12)"
              % (median("100000 ints, 8 workers", 0) / median("10000 ints, 8 workers", 0)))
    widest = max(widths)
    if sklearn:
        ours, theirs = "%d ints, 8 workers" % widest, "%d ints, scikit-learn read + fit" % widest
        print("%d ints, 8 workers over scikit-learn's read + fit: time %.2f (<= 1), peak %.2f (<= 1)"
              % (widest, median(ours, 0) / median(theirs, 0), median(ours, 1) / median(theirs, 1)))
    print("load average at the end %.2f" % os.getloadavg()[0])
    if not a.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
