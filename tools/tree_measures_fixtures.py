#!/usr/bin/python3
"""Writes the peer fixtures of the tree-measure tests.

Run with Debian's interpreter (python3-sklearn, python3-scipy, python3-numpy):

    /usr/bin/python3 tools/tree_measures_fixtures.py

Outputs, in tests/tree_measures/data/:
  impurity.txt   root Gini and entropy (bits) of scikit-learn's
                 DecisionTreeClassifier on weighted samples, one table a line:
                 "C c_0 .. c_(C-1) gini entropy"; the entropy of the first
                 lines is also checked against scipy.stats.entropy(base=2).
  confusion.txt  sklearn.metrics.confusion_matrix with sample_weight over
                 leaves expanded into weighted rows (actual level, predicted
                 level of the leaf by its training counts). Per tree:
                   "tree K L role event"
                   L lines "leaf t_0 .. t_(K-1) r_0 .. r_(K-1)" (training
                   counts, then the role's counts)
                   "matrix m_00 .. m_(K-1)(K-1)" (rows actual, columns predicted)
                   "sens_spec sensitivity specificity" (from sklearn's
                   recall_score of the event level, and of the non-events)
  auc.txt        sklearn.metrics.roc_auc_score per role over two rows per
                 leaf (label 1 with the role's event weight, label 0 with its
                 non-event weight, both scored by the leaf's training share).
                 Per tree:
                   "tree L holdout_role"
                   L lines "leaf train_event train_nonevent hold_event hold_nonevent"
                   "auc train_auc holdout_auc"
The trees themselves (their shapes) are the test's; only the leaf counts are
given here.
"""

import os
import random

import numpy as np
import scipy.stats
from sklearn.metrics import confusion_matrix, recall_score, roc_auc_score
from sklearn.tree import DecisionTreeClassifier

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "tree_measures", "data")


def fmt(x):
    return repr(float(x))


def root_impurity(counts, criterion):
    labels = [k for k, c in enumerate(counts) if c > 0]
    weights = [counts[k] for k in labels]
    x = np.zeros((len(labels), 1))
    tree = DecisionTreeClassifier(criterion=criterion, max_depth=1)
    tree.fit(x, labels, sample_weight=np.array(weights, dtype=float))
    return float(tree.tree_.impurity[0])


def write_impurity(rng):
    lines = ["# C counts.. gini entropy (sklearn DecisionTreeClassifier root impurity)"]
    tables = [[3, 1, 4], [5, 5], [1, 1, 2], [7, 0, 2]]
    while len(tables) < 40:
        c = rng.randint(2, 10)
        row = [0 if rng.random() < 0.15 else rng.choice([rng.randint(1, 30),
                                                         round(rng.uniform(0.5, 20), 3)])
               for _ in range(c)]
        if sum(row) >= 1 and sum(1 for v in row if v > 0) >= 1:
            tables.append(row)
    for t in tables:
        gini = root_impurity(t, "gini")
        ent = root_impurity(t, "entropy")
        ref = scipy.stats.entropy(np.array(t, dtype=float), base=2)
        assert abs(ref - ent) <= 1e-12 * max(1.0, ref), (t, ref, ent)
        lines.append(" ".join([str(len(t))] + [fmt(v) for v in t] + [fmt(gini), fmt(ent)]))
    with open(os.path.join(OUT, "impurity.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def predicted_level(train):
    best, index = 0.0, 0
    for k, v in enumerate(train):
        if v > best:
            best, index = v, k
    return index


def write_confusion(rng):
    lines = ["# tree K L role event / leaf train.. role.. / matrix (actual x predicted) / sens_spec"]
    for _ in range(30):
        k = rng.randint(2, 5)
        leaves = rng.randint(1, 8)
        role = rng.randint(0, 2)
        event = rng.randint(0, k - 1)
        while True:
            tree = []
            for _ in range(leaves):
                train = [rng.randint(0, 6) for _ in range(k)]
                held = train[:] if role == 0 else [rng.randint(0, 6) for _ in range(k)]
                tree.append((train, held))
            actual = [sum(h[j] for _, h in tree) for j in range(k)]
            # recall_score needs both events and non-events in the role.
            if actual[event] > 0 and sum(actual) - actual[event] > 0:
                break
        y_true, y_pred, w = [], [], []
        for train, held in tree:
            p = predicted_level(train)
            for j in range(k):
                if held[j] > 0:
                    y_true.append(j)
                    y_pred.append(p)
                    w.append(float(held[j]))
        m = confusion_matrix(y_true, y_pred, labels=list(range(k)), sample_weight=w)
        bt = [1 if y == event else 0 for y in y_true]
        bp = [1 if y == event else 0 for y in y_pred]
        sens = recall_score(bt, bp, sample_weight=w, pos_label=1)
        spec = recall_score(bt, bp, sample_weight=w, pos_label=0)
        lines.append(f"tree {k} {leaves} {role} {event}")
        for train, held in tree:
            lines.append("leaf " + " ".join(str(v) for v in train + held))
        lines.append("matrix " + " ".join(fmt(v) for v in m.flatten()))
        lines.append(f"sens_spec {fmt(sens)} {fmt(spec)}")
    with open(os.path.join(OUT, "confusion.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def role_auc(leaves, event_of, nonevent_of):
    scores, labels, weights = [], [], []
    for leaf in leaves:
        te, tn = leaf[0], leaf[1]
        share = te / (te + tn) if te + tn > 0 else 0.0
        scores += [share, share]
        labels += [1, 0]
        weights += [float(event_of(leaf)), float(nonevent_of(leaf))]
    return roc_auc_score(labels, scores, sample_weight=weights)


def write_auc(rng):
    lines = ["# tree L holdout_role / leaf te tn he hn / auc train holdout"]
    for _ in range(200):
        count = rng.randint(1, 12)
        holdout = rng.choice([1, 2])
        while True:
            leaves = [[rng.randint(0, 5) for _ in range(4)] for _ in range(count)]
            sums = [sum(l[i] for l in leaves) for i in range(4)]
            if all(s > 0 for s in sums):
                break
        train_auc = role_auc(leaves, lambda l: l[0], lambda l: l[1])
        hold_auc = role_auc(leaves, lambda l: l[2], lambda l: l[3])
        lines.append(f"tree {count} {holdout}")
        for l in leaves:
            lines.append("leaf " + " ".join(str(v) for v in l))
        lines.append(f"auc {fmt(train_auc)} {fmt(hold_auc)}")
    with open(os.path.join(OUT, "auc.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = random.Random(20261214)
    write_impurity(rng)
    write_confusion(rng)
    write_auc(rng)


if __name__ == "__main__":
    main()
