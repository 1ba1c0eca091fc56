#!/usr/bin/python3
"""Writes the peer fixture of the holdout-pass test.

Run with Debian's interpreter (python3-sklearn, python3-numpy):

    /usr/bin/python3 tools/holdout_fixture.py

Draws rows whose three inputs lie on a grid of 1/64 in [0, 4), with integer
weights 1 to 3, a class target of three levels and an interval target on a
grid of 1/8; the validation and test rows take only input values that the
training rows hold. Fits scikit-learn's DecisionTreeClassifier and
DecisionTreeRegressor on the training rows; their thresholds are midpoints
of neighbouring values of a node's training rows, and the holdout rows whose
value equals a threshold of its input are left out, so no value lies on a
cut. For the validation and the
test rows, scikit-learn's decision_path gives the rows that reach every
node, and each node's statistics are summed from them. Writes
tests/prune/data/holdout.txt:

  row <role> <weight> <level> <y> <x0> <x1> <x2>
      role 0 training, 1 validation, 2 test; level the class target's index
  model <target> <cells>               target "class" or "interval"
  node <id> <parent> <side> <input> <threshold>
      parents first (scikit-learn's node ids); side 0 = left child (values
      below the threshold), 1 = right, -1 for the root; input -1 for a leaf
  valid <id> <cells numbers>           the node's validation statistics
  test <id> <cells numbers>            the node's test statistics
      class targets: the weight of each level; interval targets:
      {sum w, sum w*y, sum w*y*y, rows}
  end
"""

import os

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "prune", "data", "holdout.txt")
ROWS = {0: 480, 1: 360, 2: 300}
LEVELS = 3


def draw(rng):
    rows = []
    seen = None
    for role, n in ROWS.items():
        if role == 0:
            x = rng.integers(0, 256, size=(n, 3)) / 64.0
            seen = [np.unique(x[:, j]) for j in range(3)]
        else:
            x = np.stack([rng.choice(seen[j], size=n) for j in range(3)], axis=1)
        w = rng.integers(1, 4, size=n).astype(float)
        score = (x[:, 0] > 2.1).astype(int) + (x[:, 1] > 1.3).astype(int)
        flip = rng.random(n) < 0.2
        level = np.where(flip, rng.integers(0, LEVELS, size=n), score)
        noise = rng.integers(-8, 9, size=n) / 8.0
        y = np.round(8.0 * (2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2])) / 8.0 + noise
        for i in range(n):
            rows.append((role, w[i], int(level[i]), y[i], x[i, 0], x[i, 1], x[i, 2]))
    return rows


def node_lines(tree, X, w, values, cells, interval):
    t = tree.tree_
    parent = {0: (-1, -1)}
    for i in range(t.node_count):
        if t.children_left[i] >= 0:
            parent[t.children_left[i]] = (i, 0)
            parent[t.children_right[i]] = (i, 1)
    lines = []
    for i in range(t.node_count):
        p, side = parent[i]
        leaf = t.children_left[i] < 0
        feature = -1 if leaf else int(t.feature[i])
        threshold = 0.0 if leaf else float(t.threshold[i])
        lines.append(f"node {i} {p} {side} {feature} {threshold!r}")
    for role, name in ((1, "valid"), (2, "test")):
        rows = [k for k in range(len(X)) if roles[k] == role]
        path = tree.decision_path(X[rows].astype(np.float32)).toarray()
        for i in range(t.node_count):
            stats = [0.0] * cells
            for j, k in enumerate(rows):
                if not path[j, i]:
                    continue
                if interval:
                    stats[0] += w[k]
                    stats[1] += w[k] * values[k]
                    stats[2] += w[k] * values[k] * values[k]
                    stats[3] += 1.0
                else:
                    stats[values[k]] += w[k]
            lines.append(f"{name} {i} " + " ".join(repr(float(s)) for s in stats))
    return lines


rng = np.random.default_rng(20240611)
data = draw(rng)
roles = [r[0] for r in data]
X = np.array([[r[4], r[5], r[6]] for r in data])
w = [r[1] for r in data]
levels = [r[2] for r in data]
ys = [r[3] for r in data]
train = [k for k in range(len(data)) if roles[k] == 0]

classifier = DecisionTreeClassifier(max_leaf_nodes=9, min_samples_leaf=6, random_state=3)
classifier.fit(X[train], [levels[k] for k in train], sample_weight=[w[k] for k in train])
regressor = DecisionTreeRegressor(max_leaf_nodes=7, min_samples_leaf=6, random_state=3)
regressor.fit(X[train], [ys[k] for k in train], sample_weight=[w[k] for k in train])

# A holdout value equal to a threshold of its input (the midpoint of two
# values of one node's training rows can be a grid value) would go left
# here and to the upper child in the engine: such rows are left out.
cuts = {j: set() for j in range(3)}
for model in (classifier, regressor):
    t = model.tree_
    for i in range(t.node_count):
        if t.children_left[i] >= 0:
            cuts[int(t.feature[i])].add(float(t.threshold[i]))
keep = [k for k in range(len(data))
        if roles[k] == 0 or all(X[k, j] not in cuts[j] for j in range(3))]
data = [data[k] for k in keep]
roles = [roles[k] for k in keep]
X = X[keep]
w = [w[k] for k in keep]
levels = [levels[k] for k in keep]
ys = [ys[k] for k in keep]

lines = [f"row {r[0]} {r[1]!r} {r[2]} {r[3]!r} {r[4]!r} {r[5]!r} {r[6]!r}" for r in data]
lines.append(f"model class {LEVELS}")
lines += node_lines(classifier, X, w, levels, LEVELS, False)
lines.append("end")
lines.append("model interval 4")
lines += node_lines(regressor, X, w, ys, 4, True)
lines.append("end")

os.makedirs(os.path.dirname(OUT), exist_ok=True)
with open(OUT, "w") as f:
    f.write("\n".join(lines) + "\n")
