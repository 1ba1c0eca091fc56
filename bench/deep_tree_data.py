#!/usr/bin/python3
"""The data of bench/deep_tree_bench.py: nine standard normal inputs x0..x8,
an interval target y = 3 x0 + sin(2 x1) + x2 x3 + N(0, 1) and its class
form c = 1 where y > 0, else 0 (numpy's default_rng, seed 84 + rows).

    /usr/bin/python3 bench/deep_tree_data.py ROWS OUT.csv [--weights]

With --weights a column w of weights drawn uniformly from [0.5, 2) follows.
"""

import sys

import numpy as np


def make(rows, weights=False):
    rng = np.random.default_rng(84 + rows)
    x = rng.standard_normal((rows, 9))
    y = 3 * x[:, 0] + np.sin(2 * x[:, 1]) + x[:, 2] * x[:, 3] + rng.standard_normal(rows)
    columns = [x[:, j] for j in range(9)] + [y, (y > 0).astype(np.int64)]
    names = [f"x{j}" for j in range(9)] + ["y", "c"]
    if weights:
        columns.append(rng.uniform(0.5, 2.0, rows))
        names.append("w")
    return names, x, y, columns


def write(rows, path, weights=False):
    names, _, _, columns = make(rows, weights)
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        table = np.column_stack([c.astype(np.float64) for c in columns])
        formats = ["%.17g"] * len(names)
        formats[10] = "%d"
        np.savetxt(f, table, fmt=formats, delimiter=",")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    write(int(sys.argv[1]), sys.argv[2], "--weights" in sys.argv[3:])
