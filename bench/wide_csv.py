#!/usr/bin/env python3
"""Writes a wide CSV file: ROWS rows of COLUMNS columns v0, v1, ... and a 0/1
class y last (a pseudo-random draw of a fixed seed, leaning on v0 so that a
tree has something to find).

    wide_csv.py OUT --columns C [--rows 200] [--text] [--levels 5] [--seed 1]
                [--missing FRACTION]

Integer columns hold 0 to 99; with --text each column holds one of LEVELS
words (a0 .. a4 for five levels), so that every column is a class input.
With --missing that share of the cells (but v0's and y's) is empty.
"""
import argparse
import random


def write(path, columns, rows, text, levels, seed, missing=0.0):
    rng = random.Random(seed)
    words = ["a%d" % k for k in range(levels)]
    with open(path, "w", newline="") as f:
        f.write(",".join("v%d" % j for j in range(columns)) + ",y\n")
        for _ in range(rows):
            if text:
                cells = [words[rng.randrange(levels)] for _ in range(columns)]
                lean = cells[0] in words[: (levels + 1) // 2]
            else:
                cells = [str(rng.randrange(100)) for _ in range(columns)]
                lean = int(cells[0]) < 50
            y = 1 if rng.random() < (0.8 if lean else 0.2) else 0
            if missing > 0:
                cells = [c if j == 0 or rng.random() >= missing else "" for j, c in enumerate(cells)]
            f.write(",".join(cells) + ",%d\n" % y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--columns", type=int, required=True)
    ap.add_argument("--rows", type=int, default=200)
    ap.add_argument("--text", action="store_true")
    ap.add_argument("--levels", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--missing", type=float, default=0.0)
    a = ap.parse_args()
    write(a.out, a.columns, a.rows, a.text, a.levels, a.seed, a.missing)


if __name__ == "__main__":
    main()
