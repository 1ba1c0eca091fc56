#!/usr/bin/python3
"""The quality of validation-pruned trees on three public data sets
(tools/quality_data.py writes them): for each, `gxgrove run` with 30% of
the rows drawn for validation and 20% for test, pruned on the validation
rows (misc for the class targets, ase for the interval one), over seeds 1
to 10; prints the mean of the test rows' misclassification rate (ASE for
diabetes) with its standard error, for each program given, so that two
builds compare in one run:

    /usr/bin/python3 tools/pruned_quality.py OLD/gxgrove NEW/gxgrove
"""
import math
import os
import subprocess
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app", "data", "quality")
SETS = [("iris", "species", "misc", "MiscRate"), ("breast_cancer", "diagnosis", "misc", "MiscRate"),
        ("diabetes", "progression", "ase", "ASE")]
SEEDS = range(1, 11)


def test_statistic(program, name, target, prune, column, seed):
    out = subprocess.run([program, "run", os.path.join(DATA, name + ".csv"), "--target", target, "--validation",
                          "0.3", "--test", "0.2", "--prune", prune, "--seed", str(seed), "--workers", os.environ.get("WORKERS", "4")],
                         capture_output=True, text=True, check=True).stdout
    header = None
    for line in out.splitlines():
        fields = line.split()
        if fields[:2] == ["Tree", "Data"]:
            header = fields
        elif header and len(fields) == len(header) and fields[1] == "test":
            return float(fields[header.index(column)])
    raise RuntimeError(f"{program}: no test row for {name} at seed {seed}")


def main():
    programs = sys.argv[1:]
    if not programs:
        sys.exit(__doc__)
    print(f"{'data':14} {'statistic':9} " + " ".join(f"{os.path.basename(os.path.dirname(p)) or p:>24}"
                                                    for p in programs))
    for name, target, prune, column in SETS:
        cells = []
        for program in programs:
            values = [test_statistic(program, name, target, prune, column, s) for s in SEEDS]
            mean = sum(values) / len(values)
            sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))
            cells.append(f"{mean:.5g} +- {sd / math.sqrt(len(values)):.3g}")
        print(f"{name:14} {column:9} " + " ".join(f"{c:>24}" for c in cells))


if __name__ == "__main__":
    main()
