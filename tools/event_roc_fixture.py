#!/usr/bin/python3
"""Writes the peer fixture of the event-level ROC test (tests/app/writers_test.cpp).

The data: two class inputs a (p, q) and b (r, s) whose four cells have
their own share of the event, and the same target twice, as yes/no (y) and
as 0/1 (y01). A tree of depth 2 over a and b has the four cells as leaves,
so scikit-learn's DecisionTreeClassifier(max_depth=2) on the inputs' 0/1
codes gives each row the tree's class shares. For each target and each
event level, roc_curve(y, P_event, pos_label=L, drop_intermediate=False)
on every (training) row gives the ROC points, written as
(1 - fpr, tpr) = (specificity, sensitivity), one point a line:

    target,event,specificity,sensitivity

Run with Debian's python3 and python3-sklearn:
    /usr/bin/python3 tools/event_roc_fixture.py tests/app/data
"""
import os
import sys

import numpy as np
from sklearn.metrics import roc_curve
from sklearn.tree import DecisionTreeClassifier

# Rows and events of each cell (a, b).
CELLS = [("p", "r", 50, 45), ("p", "s", 50, 30), ("q", "r", 50, 17), ("q", "s", 50, 5)]


def rows():
    out = []
    for a, b, n, events in CELLS:
        for i in range(n):
            out.append((a, b, "yes" if i < events else "no"))
    # Interleaved, so that no cell's rows lie together in the file.
    order = sorted(range(len(out)), key=lambda k: (k * 37) % len(out))
    return [out[k] for k in order]


def main(folder):
    data = rows()
    with open(os.path.join(folder, "event_roc.csv"), "w", newline="") as f:
        f.write("a,b,y,y01\n")
        for a, b, y in data:
            f.write(f"{a},{b},{y},{1 if y == 'yes' else 0}\n")
    x = np.array([[a == "q", b == "s"] for a, b, _ in data], dtype=float)
    labels = np.array([y for _, _, y in data])
    tree = DecisionTreeClassifier(max_depth=2, random_state=0).fit(x, labels)
    assert tree.get_n_leaves() == 4, "the tree must have the four cells as leaves"
    shares = tree.predict_proba(x)
    lines = ["target,event,specificity,sensitivity"]
    for target, levels in (("y", ("no", "yes")), ("y01", ("0", "1"))):
        y = labels if target == "y" else np.where(labels == "yes", "1", "0")
        for event, name in zip(levels, ("no", "yes")):
            p_event = shares[:, list(tree.classes_).index(name)]
            fpr, tpr, _ = roc_curve(y, p_event, pos_label=event, drop_intermediate=False)
            for f_, t_ in zip(fpr, tpr):
                lines.append(f"{target},{event},{repr(float(1.0 - f_))},{repr(float(t_))}")
    with open(os.path.join(folder, "event_roc_peer.csv"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/app/data")
