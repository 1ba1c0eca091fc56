#!/usr/bin/python3
"""Writes the statistics fixture of the cross-validation rows.

For fold counts 3, 4 and 10 it draws per-fold leaf counts, average squared
errors and misclassification rates, and writes what numpy makes of them:
mean, population standard deviation (ddof 0), median, largest and smallest,
and the median leaf count rounded down. Needs Debian's python3-numpy.

    /usr/bin/python3 tools/cv_stats_fixture.py > tests/prune/data/cv_stats.txt

Output, one case per block:
    case F
    folds  leaves ase misc        (F lines)
    leaves floor median std upper lower max min
    ase    mean median std upper lower max min
    misc   mean median std upper lower max min
"""
import numpy as np


def spread(values):
    mean = np.mean(values)
    std = np.std(values, ddof=0)
    return [mean, np.median(values), std, mean + std, mean - std, np.max(values), np.min(values)]


def main():
    rng = np.random.default_rng(20261215)
    print("# cv_stats_fixture.py, numpy %s" % np.__version__)
    for folds in (3, 4, 10, 10):
        leaves = rng.integers(1, 40, size=folds).astype(float)
        ase = rng.uniform(0.01, 0.4, size=folds)
        misc = rng.uniform(0.0, 0.5, size=folds)
        print("case %d" % folds)
        for i in range(folds):
            print("fold %r %r %r" % (leaves[i], ase[i], misc[i]))
        mean, median, std, upper, lower, high, low = spread(leaves)
        print("leaves %r %r %r %r %r %r %r" % (np.floor(median), median, std, upper, lower, high, low))
        print("ase %s" % " ".join(repr(float(v)) for v in spread(ase)))
        print("misc %s" % " ".join(repr(float(v)) for v in spread(misc)))


if __name__ == "__main__":
    main()
