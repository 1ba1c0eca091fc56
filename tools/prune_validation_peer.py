#!/usr/bin/python3
"""Writes the data and the peer fixture of the program's tests of pruning
judged on validation rows, run by hand:

    /usr/bin/python3 tools/prune_validation_peer.py [OUT_DIR]

OUT_DIR defaults to tests/app/data. Needs Debian's interpreter with
python3-sklearn (load_diabetes ships its data: no download).

diabetes_part.csv: scikit-learn's diabetes data as load_diabetes() gives it
(442 rows; the ten inputs age, sex, bmi, bp, s1 to s6, centred and scaled,
written in the shortest text that reads back to the same double; the
target y), and a column part, 1 for the validation rows
(numpy.random.default_rng(0).random(442) < 0.3: 116 rows), else 0.

diabetes_peer.txt: what validation error chooses along scikit-learn's
cost-complexity path. A DecisionTreeRegressor (squared error, max_depth 6,
one row a leaf at least, random_state 0) grows on the training rows
(part 0); cost_complexity_pruning_path gives its alphas; for each alpha the
tree pruned by it (ccp_alpha) is measured on the validation rows (mean
squared error). Lines:

    path ALPHA LEAVES VALIDATION_MSE     one per alpha, in the path's order
    chosen ALPHA LEAVES VALIDATION_MSE   the least validation error (ties to
                                         the larger alpha, the smaller tree)

Numbers are written with 17 significant digits.
"""
import os
import sys

import numpy as np
import sklearn
from sklearn.datasets import load_diabetes
from sklearn.tree import DecisionTreeRegressor

DEPTH = 6


def num(x):
    return "%.17g" % x


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "tests/app/data"
    d = load_diabetes()
    x, y = d.data, d.target
    part = (np.random.default_rng(0).random(len(y)) < 0.3).astype(int)

    lines = [",".join(list(d.feature_names) + ["y", "part"])]
    for row, target, p in zip(x, y, part):
        lines.append(",".join(repr(float(v)) for v in row) + ",%r,%d" % (float(target), p))
    csv_text = "\n".join(lines) + "\n"

    train, valid = part == 0, part == 1
    grow = dict(criterion="squared_error", max_depth=DEPTH, min_samples_leaf=1, random_state=0)
    path = DecisionTreeRegressor(**grow).cost_complexity_pruning_path(x[train], y[train])
    rows = []
    for alpha in path.ccp_alphas:
        tree = DecisionTreeRegressor(ccp_alpha=alpha, **grow).fit(x[train], y[train])
        error = float(np.mean((tree.predict(x[valid]) - y[valid]) ** 2))
        rows.append((float(alpha), tree.get_n_leaves(), error))
    best = rows[0]
    for r in rows[1:]:
        if r[2] <= best[2]:
            best = r

    peer = [
        "# scikit-learn %s numpy %s - /usr/bin/python3 tools/prune_validation_peer.py"
        % (sklearn.__version__, np.__version__),
        "# DecisionTreeRegressor(squared_error, max_depth %d, min_samples_leaf 1) on part 0;" % DEPTH,
        "# the validation mean squared error (part 1) along its cost-complexity path",
    ]
    peer += ["path %s %d %s" % (num(a), n, num(e)) for a, n, e in rows]
    peer.append("chosen %s %d %s" % (num(best[0]), best[1], num(best[2])))

    os.makedirs(out_dir, exist_ok=True)
    for name, text in (("diabetes_part.csv", csv_text), ("diabetes_peer.txt", "\n".join(peer) + "\n")):
        target = os.path.join(out_dir, name)
        with open(target + ".tmp", "w") as f:
            f.write(text)
        os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
