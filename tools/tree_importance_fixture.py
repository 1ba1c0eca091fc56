#!/usr/bin/python3
"""Writes the peer fixture of the tree-importance test.

Run with Debian's interpreter (python3-sklearn, python3-numpy):

    /usr/bin/python3 tools/tree_importance_fixture.py

Fits scikit-learn's DecisionTreeClassifier (criterion "gini") and
DecisionTreeRegressor (criterion "squared_error") on a small weighted data
set and writes tests/tree_store/data/importance.txt, one block per model:

  model <target> <cells> <inputs>      target "class" or "interval"
  split <node> <parent> <side> <input> <threshold> <left row> <right row>
      one line per split node, parents first (scikit-learn's node ids);
      side 0 = left child of the parent, 1 = right, -1 for the root. A row
      holds the child's training statistics computed from the data rows that
      scikit-learn's decision_path sends there: class targets the weighted
      count of each class, interval targets {sum w, sum w*y, sum w*y*y, rows}.
  importance <v_0> .. <v_(inputs-1)>
      tree_.compute_feature_importances(normalize=False) times
      tree_.weighted_n_node_samples[0]: per input the summed weighted
      impurity decrease (Gini for classes, variance for intervals).
  end

It also writes the peer fixture of the scoring test,
tests/codegen/data/score_peer.txt: a classifier (gini, depth 4) and a
regressor (depth 4) fitted with integer weights on integer-valued data, each
tree node by node with its weighted counts or sums, and 500 rows with
apply() and predict_proba() or predict() (scoring_block says the format).
It also writes the peer fixture of the result tables,
tests/tables/data/tree_tables_peer.txt: the same classifier and regressor
and a binary classifier (gini, depth 3) on the same rows, each tree node by
node with scikit-learn's weighted_n_node_samples, its value (normalised per
node for a class target) and the statistics of the rows that reach it; its
importances (raw and normalised); for class targets the weighted confusion
matrix of actual against predicted class, and for the binary tree the
roc_curve points over its leaves (tables_block says the format).
With --scoring-only the scoring and tables fixtures are written; with
--tables-only only the tables fixture.
"""

import os
import sys

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "tree_store", "data", "importance.txt")
SCORE_OUT = os.path.join(HERE, "..", "tests", "codegen", "data", "score_peer.txt")
TABLES_OUT = os.path.join(HERE, "..", "tests", "tables", "data", "tree_tables_peer.txt")


def data_set():
    rng = np.random.RandomState(20240611)
    n, inputs = 80, 5
    x = rng.uniform(0.0, 10.0, size=(n, inputs)).round(2)
    w = rng.uniform(0.5, 3.0, size=n).round(3)
    score = x[:, 0] + 0.5 * x[:, 2] + rng.normal(0.0, 1.5, size=n)
    y_class = np.digitize(score, [5.0, 8.0])  # three classes
    y_interval = (2.0 * x[:, 1] - x[:, 3] + rng.normal(0.0, 2.0, size=n)).round(3)
    return x, w, y_class, y_interval


def child_rows(model, x, w, y, target, cells):
    """Per node, the statistics of the rows that reach it."""
    paths = model.decision_path(x).toarray().astype(bool)
    rows = {}
    for node in range(model.tree_.node_count):
        mask = paths[:, node]
        if target == "class":
            rows[node] = [float(np.sum(w[mask & (y == k)])) for k in range(cells)]
        else:
            rows[node] = [float(np.sum(w[mask])), float(np.sum(w[mask] * y[mask])),
                          float(np.sum(w[mask] * y[mask] * y[mask])), float(np.sum(mask))]
    return rows


def block(model, x, w, y, target, cells):
    t = model.tree_
    rows = child_rows(model, x, w, y, target, cells)
    parent = {0: (-1, -1)}
    lines = ["model %s %d %d" % (target, cells, x.shape[1])]
    for node in range(t.node_count):
        left, right = t.children_left[node], t.children_right[node]
        if left == -1:
            continue
        parent[left] = (node, 0)
        parent[right] = (node, 1)
        p, side = parent[node]
        numbers = rows[left] + rows[right]
        lines.append("split %d %d %d %d %.17g %s" % (
            node, p, side, t.feature[node], t.threshold[node],
            " ".join("%.17g" % v for v in numbers)))
    importance = t.compute_feature_importances(normalize=False) * t.weighted_n_node_samples[0]
    lines.append("importance " + " ".join("%.17g" % v for v in importance))
    lines.append("end")
    return lines


def scoring_data_set():
    """Integer-valued inputs, weights and targets: every threshold is a
    half-integer, and every weighted count and sum is exact."""
    rng = np.random.RandomState(20250117)
    n, inputs = 500, 4
    x = rng.randint(0, 21, size=(n, inputs)).astype(float)
    w = rng.randint(1, 5, size=n).astype(float)
    score = x[:, 0] + 0.5 * x[:, 1] - 0.3 * x[:, 3] + rng.randint(-4, 5, size=n)
    y_class = np.digitize(score, [6.0, 12.0, 17.0])  # four classes
    y_interval = (3 * x[:, 2] - x[:, 0] + rng.randint(-6, 7, size=n)).astype(float)
    return x, w, y_class, y_interval


def scoring_block(model, x, w, y, target, cells):
    """A tree node by node (sklearn's ids, -2 for a leaf's feature) with its
    weighted counts (class) or {sum w, sum w*y, sum w*y*y, rows}; then every
    row with its inputs, its leaf (apply) and predict_proba or predict."""
    t = model.tree_
    sums = child_rows(model, x, w, y, target, cells)
    lines = ["model %s %d %d %d" % (target, cells, x.shape[1], t.node_count)]
    for node in range(t.node_count):
        lines.append("node %d %d %.17g %d %d %s" % (
            node, t.feature[node], t.threshold[node], t.children_left[node],
            t.children_right[node], " ".join("%.17g" % v for v in sums[node])))
    leaves = model.apply(x)
    if target == "class":
        predictions = model.predict_proba(x)
    else:
        predictions = model.predict(x).reshape(-1, 1)
    for r in range(x.shape[0]):
        lines.append("row %s %d %s" % (
            " ".join("%d" % v for v in x[r]), leaves[r],
            " ".join("%.17g" % v for v in predictions[r])))
    lines.append("end")
    return lines


def fit_pair(x, w, y_class, y_interval, depth):
    """A gini classifier and a squared-error regressor of the depth."""
    classifier = DecisionTreeClassifier(criterion="gini", max_depth=depth, random_state=0)
    classifier.fit(x, y_class, sample_weight=w)
    regressor = DecisionTreeRegressor(criterion="squared_error", max_depth=depth, random_state=0)
    regressor.fit(x, y_interval, sample_weight=w)
    return classifier, regressor


def write_scoring_fixture():
    x, w, y_class, y_interval = scoring_data_set()
    classifier, regressor = fit_pair(x, w, y_class, y_interval, 4)
    lines = ["# scikit-learn %s trees and predictions; made by tools/tree_importance_fixture.py"
             % sklearn_version()]
    lines += scoring_block(classifier, x, w, y_class, "class", 4)
    lines += scoring_block(regressor, x, w, y_interval, "interval", 4)
    with open(SCORE_OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


def tables_block(model, x, w, y, target, cells):
    """A tree for the result-table peer check: per node sklearn's ids, its
    split, weighted_n_node_samples, tree_.value (normalised per node for a
    class target, the mean for an interval one) and the statistics of the
    rows that reach it; then the importances and, for a class target, the
    weighted confusion matrix of actual against leaf class."""
    t = model.tree_
    sums = child_rows(model, x, w, y, target, cells)
    lines = ["model %s %d %d %d" % (target, cells, x.shape[1], t.node_count)]
    for node in range(t.node_count):
        value = t.value[node][0]
        if target == "class":
            value = value / value.sum()
        lines.append("node %d %d %.17g %d %d %.17g %s | %s" % (
            node, t.feature[node], t.threshold[node], t.children_left[node],
            t.children_right[node], t.weighted_n_node_samples[node],
            " ".join("%.17g" % v for v in value),
            " ".join("%.17g" % v for v in sums[node])))
    raw = t.compute_feature_importances(normalize=False) * t.weighted_n_node_samples[0]
    lines.append("importance_raw " + " ".join("%.17g" % v for v in raw))
    lines.append("importance " + " ".join("%.17g" % v for v in model.feature_importances_))
    if target == "class":
        from sklearn.metrics import confusion_matrix
        m = confusion_matrix(y, model.predict(x), sample_weight=w, labels=list(range(cells)))
        lines.append("confusion " + " ".join("%.17g" % v for v in m.ravel()))
        if cells == 2:
            lines += roc_lines(model, x, w, y)
    lines.append("end")
    return lines


def roc_lines(model, x, w, y):
    """roc_curve over two rows per leaf (its event and non-event weight),
    scored by the leaf's training event share."""
    from sklearn.metrics import roc_curve
    t = model.tree_
    leaves = model.apply(x)
    scores, labels, weights = [], [], []
    for leaf in sorted(set(leaves)):
        mask = leaves == leaf
        value = t.value[leaf][0]
        share = value[1] / value.sum()
        for label in (1, 0):
            scores.append(share)
            labels.append(label)
            weights.append(float(np.sum(w[mask & (y == label)])))
    fpr, tpr, _ = roc_curve(labels, scores, sample_weight=weights, drop_intermediate=False)
    return ["roc %.17g %.17g" % (f, p) for f, p in zip(fpr, tpr)]


def write_tables_fixture():
    x, w, y_class, y_interval = scoring_data_set()
    classifier, regressor = fit_pair(x, w, y_class, y_interval, 4)
    y_binary = (y_class >= 2).astype(int)
    binary = DecisionTreeClassifier(criterion="gini", max_depth=3, random_state=0)
    binary.fit(x, y_binary, sample_weight=w)
    lines = ["# scikit-learn %s trees for the result tables; made by "
             "tools/tree_importance_fixture.py" % sklearn_version()]
    lines += tables_block(classifier, x, w, y_class, "class", 4)
    lines += tables_block(binary, x, w, y_binary, "class", 2)
    lines += tables_block(regressor, x, w, y_interval, "interval", 4)
    with open(TABLES_OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


def sklearn_version():
    import sklearn
    return sklearn.__version__


def main():
    if "--tables-only" in sys.argv:
        write_tables_fixture()
        return
    if "--scoring-only" not in sys.argv:
        write_importance_fixture()
    write_scoring_fixture()
    write_tables_fixture()


def write_importance_fixture():
    x, w, y_class, y_interval = data_set()
    classifier, regressor = fit_pair(x, w, y_class, y_interval, 3)
    lines = ["# scikit-learn tree importances; made by tools/tree_importance_fixture.py"]
    lines += block(classifier, x, w, y_class, "class", 3)
    lines += block(regressor, x, w, y_interval, "interval", 4)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
