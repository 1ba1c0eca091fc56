#!/usr/bin/python3
"""Writes the peer fixtures of the growth tests, run by hand:

    /usr/bin/python3 tools/grow_peer_fixtures.py [--check] [PART ...]

PART is one or more of: split (the default when none is named), sklearn,
rpart. The benchmark's data set (not committed) is written by

    /usr/bin/python3 tools/grow_peer_fixtures.py bench-data --rows N --out PATH --check makes
every fixture anew in memory and compares it with the committed bytes
instead of writing it.

It needs Debian's interpreter with python3-scipy and python3-sympy, and
Rscript (r-base-core) for the far tails. Another python3 first on PATH lacks
these packages: the script then re-runs itself under /usr/bin/python3, or
stops with a message and exit status 2 before anything is written.

Every data set here comes from the generator below (splitmix64, written out
in this script), never from a library's random stream, so a second run
writes the same bytes. Each file is written to a temporary file and renamed
only after every peer answered; tests/grow/data/SHA256SUMS lists the
checksum of every file this script writes.

Files, in tests/grow/data/ (lines starting with '#' are comments; each file
names the package versions and the command that made it):

  split_tests.txt  scipy's statistics of the split tests:
    chisq R C t_00 .. t_(R-1)(C-1) stat log_p
        R x C table of integer counts (rows of C), some rows and columns
        empty; stat and log_p from scipy.stats.chi2_contingency
        (correction=False) on the table without its empty rows and columns,
        log_p by scipy.stats.chi2.logsf(stat, dof), or R's
        pchisq(stat, dof, lower.tail = FALSE, log.p = TRUE) when it is
        below -700.
    ftest G N_1 v w .. N_2 v w .. .. F log_p
        G groups, group g holding N_g (value, integer weight) pairs; F by
        scipy.stats.f_oneway over the values repeated by their weights,
        log_p by scipy.stats.f.logsf(F, G - 1, N - G) (R's pf below -700).
    tworow C a_0 .. a_(C-1) b_0 .. b_(C-1) stat
        chi2_contingency(correction=False)'s statistic of the two-row table
        without its empty columns.
    twogroup N_a v w .. N_b v w .. F g
        f_oneway's F of the two groups expanded from their integer weights,
        and g the combined weight.
    stirling c r log_m
        ln of the Stirling number of the second kind S(c, r) (sympy's
        stirling, cross-checked by the integer recurrence), to 20 digits.
    ordered c r log_m
        ln of C(c - 2, r - 2) + r C(c - 2, r - 1), the floating multiplier
        of an ordered input, in exact integers, to 20 digits.

  sklearn_trees.txt and sk_*.csv  scikit-learn's trees (python3-sklearn);
  rpart_trees.txt and rp_*.csv    rpart's trees and surrogates (r-cran-rpart).
    Their formats are in the files' headers. A data set is kept only when
    exact arithmetic (fractions over integer weights) finds at every node of
    the tree a single best partition, strictly better than every other and
    than no split, and the peer took it; for rpart also when every split
    lowers the count of misclassified rows below it (rpart collapses the
    others at cp = 0). Each setting takes the first draw that is kept.
"""

import hashlib
from fractions import Fraction
import os
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
DATA = os.path.join(ROOT, "tests", "grow", "data")
SUMS = os.path.join(DATA, "SHA256SUMS")
MODULES = ("numpy", "scipy", "sympy")


def stop(message):
    sys.stderr.write("grow_peer_fixtures: " + message + "\n")
    sys.exit(2)


def ensure_interpreter():
    """Re-runs under Debian's interpreter when this one lacks the packages."""
    missing = []
    for name in MODULES:
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if not missing:
        return
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) \
            and os.path.exists(DEBIAN_PYTHON) and not os.environ.get("GROW_PEER_REEXEC"):
        env = dict(os.environ, GROW_PEER_REEXEC="1")
        os.execve(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.argv, env)
    stop("missing Python packages %s under %s: install python3-%s with apt-get "
         "and run the script with %s" % (", ".join(missing), sys.executable,
                                         " python3-".join(missing), DEBIAN_PYTHON))


ensure_interpreter()

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.stats  # noqa: E402
import sympy  # noqa: E402


def command_line(part):
    return "/usr/bin/python3 tools/grow_peer_fixtures.py " + part


class SplitMix64:
    """Vigna's splitmix64: the data sets' only source of randomness."""

    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.state = seed & self.MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & self.MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        return z ^ (z >> 31)

    def below(self, n):
        """An integer in [0, n), by rejection so every value is equally likely."""
        limit = (1 << 64) - ((1 << 64) % n)
        while True:
            v = self.next()
            if v < limit:
                return v % n

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)


def fmt(x):
    return repr(float(x))


def run_r(script):
    """Runs an R script and returns its standard output; stops on failure."""
    try:
        done = subprocess.run(["Rscript", "--vanilla", "-e", script], capture_output=True,
                              text=True, check=False)
    except FileNotFoundError:
        stop("Rscript not found: install r-base-core with apt-get")
    if done.returncode != 0:
        stop("Rscript failed: " + done.stderr.strip())
    return done.stdout


def r_version():
    return run_r('cat(R.version$major, ".", R.version$minor, sep = "")').strip()


def header(title, part, peers):
    return ["# " + title,
            "# made by: " + command_line(part),
            "# peers: " + peers]


# ---------------------------------------------------------------- split tests

def r_upper_logs(kind, rows):
    """R's upper-tail log probabilities: kind 'chisq' rows (x, df), 'f' rows
    (x, df1, df2)."""
    if not rows:
        return []
    args = ["c(%s)" % ",".join(fmt(r[i]) for r in rows) for i in range(len(rows[0]))]
    if kind == "chisq":
        call = "pchisq(%s, %s, lower.tail = FALSE, log.p = TRUE)" % tuple(args)
    else:
        call = "pf(%s, %s, %s, lower.tail = FALSE, log.p = TRUE)" % tuple(args)
    out = run_r("options(digits = 17); cat(sprintf('%%.17g', %s), sep = '\\n')" % call)
    values = [float(v) for v in out.split()]
    if len(values) != len(rows):
        stop("Rscript returned %d values for %d rows" % (len(values), len(rows)))
    return values


def draw_table(rng, rows, cols, scale):
    table = [[rng.between(0, scale) for _ in range(cols)] for _ in range(rows)]
    for _ in range(rng.below(3)):
        r = rng.below(rows)
        table[r] = [0] * cols
    if rng.below(3) == 0:
        c = rng.below(cols)
        for r in range(rows):
            table[r][c] = 0
    return table


def trimmed(table):
    rows = [r for r in table if sum(r) > 0]
    keep = [j for j in range(len(table[0])) if sum(r[j] for r in rows) > 0]
    return [[r[j] for j in keep] for r in rows]


def chisq_cases(rng):
    tables = [[[10, 0], [0, 10]], [[3, 1, 4], [1, 5, 9]], [[200, 0], [0, 200]],
              [[900, 1, 0], [0, 0, 900], [2, 800, 3]]]
    while len(tables) < 80:
        rows, cols = rng.between(2, 8), rng.between(2, 5)
        scale = [5, 40, 1000][rng.below(3)]
        tables.append(draw_table(rng, rows, cols, scale))
    out = []
    for t in tables:
        core = trimmed(t)
        if len(core) < 2 or len(core[0]) < 2:
            continue
        stat, _, dof, _ = scipy.stats.chi2_contingency(np.array(core, dtype=float),
                                                        correction=False)
        if not stat > 0:
            continue
        out.append([t, float(stat), int(dof), float(scipy.stats.chi2.logsf(stat, dof))])
    far = [i for i, c in enumerate(out) if not c[3] > -700]
    for i, v in zip(far, r_upper_logs("chisq", [(out[i][1], out[i][2]) for i in far])):
        out[i][3] = v
    lines = []
    for t, stat, _, log_p in out:
        cells = [str(v) for row in t for v in row]
        lines.append(" ".join(["chisq", str(len(t)), str(len(t[0]))] + cells
                              + [fmt(stat), fmt(log_p)]))
    return lines


def draw_groups(rng, count, spread):
    groups = []
    for g in range(count):
        n = rng.between(1, 6)
        groups.append([(rng.between(-40, 40) / 8.0 + g * spread, rng.between(1, 3))
                       for _ in range(n)])
    return groups


def expanded(group):
    return [v for v, w in group for _ in range(w)]


def encode_groups(groups):
    words = []
    for g in groups:
        words.append(str(len(g)))
        for v, w in g:
            words += [fmt(v), str(w)]
    return words


def ftest_cases(rng):
    # Two groups of five, means 0 and 2, within sum of squares 8: F = 10.
    sets = [[[(-1.0, 1), (-1.0, 1), (0.0, 1), (1.0, 1), (1.0, 1)],
             [(1.0, 1), (1.0, 1), (2.0, 1), (3.0, 1), (3.0, 1)]]]
    while len(sets) < 60:
        sets.append(draw_groups(rng, rng.between(2, 6), [0.0, 0.5, 4.0, 40.0][rng.below(4)]))
    out = []
    for groups in sets:
        samples = [expanded(g) for g in groups]
        n = sum(len(s) for s in samples)
        if n - len(groups) < 1:
            continue
        stat = scipy.stats.f_oneway(*samples).statistic
        if not np.isfinite(stat) or not stat > 0:
            continue
        dfn, dfd = len(groups) - 1, n - len(groups)
        out.append([groups, float(stat), dfn, dfd, float(scipy.stats.f.logsf(stat, dfn, dfd))])
    far = [i for i, c in enumerate(out) if not c[4] > -700]
    for i, v in zip(far, r_upper_logs("f", [(out[i][1], out[i][2], out[i][3]) for i in far])):
        out[i][4] = v
    return [" ".join(["ftest", str(len(g))] + encode_groups(g) + [fmt(s), fmt(lp)])
            for g, s, _, _, lp in out]


def two_row_cases(rng):
    lines = []
    while len(lines) < 40:
        cols = rng.between(2, 6)
        t = draw_table(rng, 2, cols, [4, 30, 500][rng.below(3)])
        if sum(t[0]) == 0 or sum(t[1]) == 0:
            continue
        core = trimmed(t)
        if len(core[0]) < 2:
            continue
        stat = scipy.stats.chi2_contingency(np.array(core, dtype=float), correction=False)[0]
        lines.append(" ".join(["tworow", str(cols)] + [str(v) for r in t for v in r]
                              + [fmt(stat)]))
    return lines


def two_group_cases(rng):
    lines = []
    while len(lines) < 40:
        groups = draw_groups(rng, 2, [0.0, 1.0, 10.0][rng.below(3)])
        samples = [expanded(g) for g in groups]
        total = sum(len(s) for s in samples)
        if total < 3:
            continue
        stat = scipy.stats.f_oneway(*samples).statistic
        if not np.isfinite(stat):
            continue
        lines.append(" ".join(["twogroup"] + encode_groups(groups) + [fmt(stat), str(total)]))
    return lines


def stirling_by_recurrence(c_max, r_max):
    """S(k, j) for k <= c_max, j <= r_max by S(k, j) = j S(k-1, j) + S(k-1, j-1)."""
    rows = [[1] + [0] * r_max]
    for k in range(1, c_max + 1):
        prev = rows[-1]
        rows.append([0] + [j * prev[j] + prev[j - 1] for j in range(1, r_max + 1)])
    return rows


def log20(m):
    return str(sympy.N(sympy.log(sympy.Integer(m)), 20))


def multiplier_cases():
    pairs = []
    small_c = [1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 20, 25, 32, 40, 50, 64, 80, 100, 128, 150,
               200, 255, 256, 300]
    for r in list(range(1, 21)) + [24, 25, 30, 32, 40, 49, 50]:
        for c in small_c:
            if c >= r:
                pairs.append((c, r))
    large = [(1000, 2), (1000, 7), (2500, 3), (2500, 20), (4096, 50), (5000, 12)]
    table = stirling_by_recurrence(300, 50)
    lines = []
    for c, r in pairs + large:
        s = int(sympy.functions.combinatorial.numbers.stirling(c, r))
        if c <= 300 and table[c][r] != s:
            stop("sympy's S(%d, %d) differs from the recurrence" % (c, r))
        lines.append("stirling %d %d %s" % (c, r, log20(s)))
    from math import comb
    for c, r in pairs + large:
        if c < 2 or r < 2:
            continue
        m = comb(c - 2, r - 2) + r * comb(c - 2, r - 1)
        lines.append("ordered %d %d %s" % (c, r, log20(m)))
    return lines


def split_tests_file():
    rng = SplitMix64(0x5EED_0001)
    lines = header("split-test statistics (format: tools/grow_peer_fixtures.py)", "split",
                   "numpy %s, scipy %s, sympy %s, R %s" % (np.__version__, scipy.__version__,
                                                           sympy.__version__, r_version()))
    lines += chisq_cases(rng)
    lines += ftest_cases(rng)
    lines += two_row_cases(rng)
    lines += two_group_cases(rng)
    lines += multiplier_cases()
    return {"split_tests.txt": "\n".join(lines) + "\n"}


# ---------------------------------------------------------------- scikit-learn trees

# The data sets: interval inputs of integers 0 .. K, each holding 0 and K,
# a target of integers, integer weights; a set is (name, rows, inputs, K,
# target levels (0: interval), weighted, settings [(criteria, depth, m)]).
SKLEARN_SETS = [
    ("c2", 300, 4, 12, 2, False, [("gini entropy", 3, 1), ("gini entropy", 6, 4),
                                  ("gini entropy", 10, 8)]),
    ("c3", 360, 5, 9, 3, False, [("gini entropy", 3, 2), ("gini entropy", 6, 5),
                                 ("gini entropy", 10, 9)]),
    ("c3w", 240, 4, 10, 3, True, [("gini entropy", 3, 2), ("gini entropy", 6, 6),
                                  ("gini entropy", 10, 9)]),
    ("r", 300, 4, 15, 0, False, [("variance", 3, 1), ("variance", 6, 4), ("variance", 10, 8)]),
]


def draw_set(rng, rows, inputs, k, levels, weighted):
    """Rows of (x_0 .. x_(p-1), y, w): the target follows the first inputs
    with noise, so trees grow deep with few ties."""
    data = []
    for i in range(rows):
        x = [rng.between(0, k) for _ in range(inputs)]
        if i < inputs:  # every input holds 0 and K
            x[i] = 0
        elif i < 2 * inputs:
            x[i - inputs] = k
        score = 3 * x[0] + 2 * x[1] - x[2] + (x[3] * x[0]) // k + rng.between(0, 2 * k)
        if levels:
            y = (score * levels) // (6 * k + 1) if rng.below(6) else rng.below(levels)
            y = min(max(y, 0), levels - 1)
        else:
            y = score // 3 + rng.between(0, 3)
        w = rng.between(1, 3) if weighted else 1
        data.append((x, y, w))
    return data


def csv_text(data, inputs):
    lines = [",".join(["x%d" % j for j in range(inputs)] + ["y", "w"])]
    for x, y, w in data:
        lines.append(",".join(str(v) for v in x + [y, w]))
    return "\n".join(lines) + "\n"


class NodeRows:
    """Exact partition search over the rows of one node."""

    def __init__(self, data, index, levels):
        self.data, self.index, self.levels = data, index, levels

    def stats(self, rows):
        if self.levels:
            counts = [0] * self.levels
            for i in rows:
                counts[self.data[i][1]] += self.data[i][2]
            return counts
        w = sum(self.data[i][2] for i in rows)
        s = sum(self.data[i][2] * self.data[i][1] for i in rows)
        q = sum(self.data[i][2] * self.data[i][1] ** 2 for i in rows)
        return (w, s, q)

    def key(self, parts, criterion):
        """A number that grows as the children's impurity falls, exactly."""
        if criterion == "gini":
            return sum(Fraction(sum(c * c for c in p), sum(p)) for p in parts)
        if criterion == "entropy":
            num, den = 1, 1
            for p in parts:
                for c in p:
                    num *= c ** c
                den *= sum(p) ** sum(p)
            return Fraction(num, den)
        return -sum(Fraction(q) - Fraction(s * s, w) for w, s, q in parts)

    def candidates(self, rows, criterion, m):
        """Every admissible (input, left values <= v) partition and its key."""
        out = []
        for j in range(len(self.data[0][0])):
            values = sorted({self.data[i][0][j] for i in rows})
            for v in values[:-1]:
                left = [i for i in rows if self.data[i][0][j] <= v]
                right = [i for i in rows if self.data[i][0][j] > v]
                wl = sum(self.data[i][2] for i in left)
                wr = sum(self.data[i][2] for i in right)
                if wl < m or wr < m:
                    continue
                parts = [self.stats(left), self.stats(right)]
                out.append((self.key(parts, criterion), j, v, left, right))
        return out


def pure(stats, levels):
    if levels:
        return sum(1 for c in stats if c > 0) <= 1
    w, s, q = stats
    return Fraction(q) * w == Fraction(s) * s


def check_tree(data, levels, tree, criterion, depth_limit, m):
    """None when every node of the fitted tree has a single best partition,
    strictly better than every other and better than no split, and it is the
    one the tree took; else the reason the set is not kept."""
    exact = NodeRows(data, None, levels)
    t = tree.tree_
    stack = [(0, list(range(len(data))), 0)]
    while stack:
        node, rows, depth = stack.pop()
        stats = exact.stats(rows)
        cands = [] if pure(stats, levels) else exact.candidates(rows, criterion, m)
        leaf = t.children_left[node] < 0
        if depth >= depth_limit or not cands:
            if not leaf:
                return "node %d split where no split is admissible" % node
            continue
        best = max(c[0] for c in cands)
        top = [c for c in cands if c[0] == best]
        if len(top) > 1:
            return "node %d: %d partitions tie" % (node, len(top))
        base = exact.key([stats], criterion)
        if not best > base:
            return "node %d: no split improves" % node
        if leaf:
            return "node %d is a leaf with an improving split" % node
        _, j, v, left, right = top[0]
        if t.feature[node] != j or \
                [i for i in rows if data[i][0][j] <= t.threshold[node]] != left:
            return "node %d: scikit-learn took another partition" % node
        stack.append((t.children_left[node], left, depth + 1))
        stack.append((t.children_right[node], right, depth + 1))
    return None


def fit(data, levels, criterion, depth, m, weighted):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    x = np.array([r[0] for r in data], dtype=float)
    y = np.array([r[1] for r in data])
    w = np.array([r[2] for r in data], dtype=float)
    if weighted:
        rule = dict(min_samples_leaf=1, min_samples_split=2,
                    min_weight_fraction_leaf=(m - 0.5) / float(w.sum()))
    else:
        rule = dict(min_samples_leaf=m, min_samples_split=2 * m)
    if levels:
        tree = DecisionTreeClassifier(criterion=criterion, max_depth=depth, random_state=0, **rule)
    else:
        tree = DecisionTreeRegressor(criterion="squared_error", max_depth=depth, random_state=0,
                                     **rule)
    tree.fit(x, y, sample_weight=w if weighted else None)
    return tree, x


def root_worth(tree):
    t = tree.tree_
    l, r = t.children_left[0], t.children_right[0]
    if l < 0:
        return 0.0
    n = t.weighted_n_node_samples
    return t.impurity[0] - (n[l] / n[0]) * t.impurity[l] - (n[r] / n[0]) * t.impurity[r]


def sklearn_files():
    """Each setting takes the first draw of its set whose tree is kept; the
    settings of one set share a draw where they can."""
    import sklearn
    lines = header("scikit-learn trees over the sets sk_*.csv (format: "
                   "tools/grow_peer_fixtures.py)", "sklearn",
                   "numpy %s, scikit-learn %s" % (np.__version__, sklearn.__version__))
    lines += ["# tree <csv> <levels (0: interval target)> <weighted> <criterion> <depth limit>"
              " <m> <leaves> <depth> <root worth>",
              "# apply <scikit-learn's leaf node id of every row, in row order>"]
    files = {}
    for name, rows, inputs, k, levels, weighted, settings in SKLEARN_SETS:
        draws = {}
        for criteria, depth, m in settings:
            for criterion in criteria.split():
                why = None
                for attempt in range(600):
                    if attempt not in draws:
                        rng = SplitMix64(0x5EED_1000 + 7919 * attempt + sum(map(ord, name)))
                        draws[attempt] = draw_set(rng, rows, inputs, k, levels, weighted)
                    data = draws[attempt]
                    tree, x = fit(data, levels, criterion, depth, m, weighted)
                    why = check_tree(data, levels, tree, criterion, depth, m)
                    if why is None:
                        break
                if why is not None:
                    stop("no draw of set %s keeps %s depth %d m %d (last: %s)"
                         % (name, criterion, depth, m, why))
                csv = "sk_%s_%d.csv" % (name, attempt)
                files[csv] = csv_text(data, inputs)
                lines.append("tree %s %d %d %s %d %d %d %d %s" % (
                    csv, levels, int(weighted), criterion, depth, m, tree.get_n_leaves(),
                    tree.get_depth(), fmt(root_worth(tree))))
                lines.append("apply " + " ".join(str(v) for v in tree.apply(x.astype(np.float32))))
    files["sklearn_trees.txt"] = "\n".join(lines) + "\n"
    return files


# ---------------------------------------------------------------- rpart trees

# Nominal data sets: (name, rows, levels of each input, settings [(depth, m)]);
# and the surrogate sets: (name, rows, levels of each input).
RPART_SETS = [
    ("n1", 320, [3, 5, 8, 4], [(3, 5), (4, 5), (6, 8)]),
    ("n2", 320, [6, 7, 3, 5, 4], [(2, 5), (3, 10)]),
]
# The event is a sum of level weights above a threshold, plus noise of
# 0 .. NOISE: without noise every split lowers the misclassified count
# somewhere below it, which rpart needs to keep the split.
NOISE = 0
SURROGATE_SETS = [("s1", 300, [4, 6, 3, 5, 7]), ("s2", 260, [5, 3, 8, 4])]


def draw_nominal(rng, rows, levels):
    """Rows of (levels of the inputs, y, 1): the event follows a score that
    adds a weight of each of the first three inputs' levels; later inputs echo the first with noise, so surrogates have
    something to agree with."""
    weight = [[rng.between(0, 12) for _ in range(n)] for n in levels]
    data = []
    for i in range(rows):
        x = [rng.below(n) for n in levels]
        for j in range(3, len(levels)):
            if rng.below(3) != 0:
                x[j] = x[0] % levels[j]
        j = i % len(levels)
        if i < len(levels) * levels[j]:
            x[j] = (i // len(levels)) % levels[j]  # every level present
        score = weight[0][x[0]] + weight[1][x[1]] + weight[2][x[2]] + rng.between(0, NOISE)
        data.append((x, 1 if score > 20 else 0, 1))
    return data


def level_shares_distinct(data, levels):
    for j, n in enumerate(levels):
        seen = set()
        for level in range(n):
            rows = [r for r in data if r[0][j] == level]
            if not rows:
                return False
            share = Fraction(sum(r[1] for r in rows), len(rows))
            if share in seen:
                return False
            seen.add(share)
    return True


def binary_groupings(present):
    """Every split of the present levels into two non-empty groups, once."""
    first, rest = present[0], present[1:]
    for mask in range(1 << len(rest)):
        left = {first} | {rest[b] for b in range(len(rest)) if mask >> b & 1}
        if len(left) < len(present):
            yield left


def nominal_candidates(data, rows, m):
    exact = NodeRows(data, None, 2)
    out = []
    for j in range(len(data[0][0])):
        present = sorted({data[i][0][j] for i in rows})
        if len(present) < 2:
            continue
        for left in binary_groupings(present):
            lrows = [i for i in rows if data[i][0][j] in left]
            rrows = [i for i in rows if data[i][0][j] not in left]
            if len(lrows) < m or len(rrows) < m:
                continue
            key = exact.key([exact.stats(lrows), exact.stats(rrows)], "gini")
            out.append((key, j, frozenset(left), lrows, rrows))
    return out


RPART_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(rpart))
d <- read.csv(args[1])
nx <- ncol(d) - 2
lev <- as.integer(strsplit(args[2], ",")[[1]])
for (j in seq_len(nx)) d[[j]] <- factor(d[[j]], levels = 0:(lev[j] - 1))
d$y <- factor(d$y, levels = 0:1)
d$w <- NULL
ctl <- rpart.control(cp = 0, xval = 0, maxcompete = 0, maxdepth = as.integer(args[3]),
                     minbucket = as.integer(args[4]), minsplit = 2 * as.integer(args[4]),
                     maxsurrogate = as.integer(args[5]), usesurrogate = 2, surrogatestyle = 0)
fit <- rpart(y ~ ., data = d, method = "class", parms = list(split = "gini"), control = ctl)
fr <- fit$frame
ids <- as.integer(rownames(fr))
sp <- fit$splits
codes <- function(r) {
  v <- rownames(sp)[r]
  k <- match(v, names(d))
  paste(v, k - 1, paste(fit$csplit[sp[r, "index"], seq_len(lev[k])], collapse = " "))
}
i <- 1
for (k in seq_len(nrow(fr))) {
  if (as.character(fr$var[k]) == "<leaf>") next
  cat("node", ids[k], codes(i), "\n")
  if (fr$nsurrogate[k] > 0) {
    for (s in seq_len(fr$nsurrogate[k])) {
      r <- i + fr$ncompete[k] + s
      cat("surrogate", ids[k], sprintf("%.17g", sp[r, "improve"]), codes(r), "\n")
    }
  }
  i <- i + 1 + fr$ncompete[k] + fr$nsurrogate[k]
}
cat("where", ids[fit$where], "\n")
"""


def run_rpart(data, levels, depth, m, surrogates):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "d.csv")
        with open(csv, "w") as f:
            f.write(csv_text(data, len(levels)))
        script = os.path.join(tmp, "fit.R")
        with open(script, "w") as f:
            f.write(RPART_SCRIPT)
        try:
            done = subprocess.run(["Rscript", "--vanilla", script, csv,
                                   ",".join(map(str, levels)), str(depth), str(m),
                                   str(surrogates)],
                                  capture_output=True, text=True, check=False)
        except FileNotFoundError:
            stop("Rscript not found: install r-base-core and r-cran-rpart with apt-get")
        if done.returncode != 0:
            stop("rpart failed: " + done.stderr.strip())
    nodes, surr, where = {}, [], None
    for line in done.stdout.splitlines():
        w = line.split()
        if w[0] == "node":
            nodes[int(w[1])] = (int(w[3]), [int(v) for v in w[4:]])
        elif w[0] == "surrogate":
            surr.append((int(w[1]), float(w[2]), int(w[4]), [int(v) for v in w[5:]]))
        elif w[0] == "where":
            where = [int(v) for v in w[1:]]
    if where is None or len(where) != len(data):
        stop("rpart's output lacks the rows' leaves")
    return nodes, surr, where


def rows_of_node(node, where):
    """The rows whose leaf lies under rpart's node (children 2k, 2k + 1)."""
    out = []
    for i, leaf in enumerate(where):
        while leaf > node:
            leaf //= 2
        if leaf == node:
            out.append(i)
    return out


def misclassified(stats):
    return sum(stats) - max(stats)


def exact_nominal_tree(data, depth_limit, m):
    """The tree of single best binary groupings, as (rows, split) per node in
    depth-first order, split = (input, left levels, left rows, right rows)
    or None for a leaf; with the reason the set is not kept, if any. rpart
    with cp = 0 collapses every split whose subtree does not lower the
    count of misclassified rows, so such a split rejects the set too."""
    nodes = []

    def grow(rows, depth):
        stats = NodeRows(data, None, 2).stats(rows)
        cands = [] if pure(stats, 2) or depth >= depth_limit else \
            nominal_candidates(data, rows, m)
        if not cands:
            nodes.append((rows, None))
            return misclassified(stats)
        best = max(c[0] for c in cands)
        top = [c for c in cands if c[0] == best]
        if len(top) > 1:
            raise ValueError("%d partitions tie" % len(top))
        if not best > NodeRows(data, None, 2).key([stats], "gini"):
            raise ValueError("no split improves")
        _, j, left, lrows, rrows = top[0]
        nodes.append((rows, (j, left, lrows, rrows)))
        risk = grow(lrows, depth + 1) + grow(rrows, depth + 1)
        if not risk < misclassified(stats):
            raise ValueError("a split that misclassifies as many rows")
        return risk

    try:
        grow(list(range(len(data))), 0)
    except ValueError as e:
        return None, str(e)
    return nodes, None


def check_rpart_tree(data, exact, nodes, where):
    """rpart's tree is the exact one: the same split at every node (its left
    child, 2k, taking the levels coded 1) and the same leaves."""
    by_rows = {tuple(rows): split for rows, split in exact}
    stack = [1]
    leaves = 0
    while stack:
        node = stack.pop()
        rows = tuple(rows_of_node(node, where))
        if rows not in by_rows:
            return "rpart's node %d holds rows of no exact node" % node
        split = by_rows[rows]
        if split is None:
            if node in nodes:
                return "rpart split node %d, a leaf here" % node
            leaves += 1
            continue
        if node not in nodes:
            return "rpart left node %d a leaf" % node
        var, codes = nodes[node]
        j, left, lrows, rrows = split
        present = {data[i][0][j] for i in rows}
        rpart_left = {lv for lv, c in enumerate(codes) if c == 1}
        rpart_right = {lv for lv, c in enumerate(codes) if c == 3}
        if var != j or {frozenset(rpart_left), frozenset(rpart_right)} != \
                {frozenset(left), frozenset(present - left)}:
            return "node %d: rpart took another partition" % node
        stack += [2 * node, 2 * node + 1]
    if leaves != sum(1 for _, split in exact if split is None):
        return "rpart has other leaves"
    return None


def check_surrogates(data, levels, nodes, surr):
    """The root's split is the single best; every input's levels go left or
    right by a strict majority; the agreements rpart reports are distinct."""
    if 1 not in nodes or not surr:
        return "no split or no surrogate at the root"
    var, codes = nodes[1]
    goes_left = [data[i][0][var] in {lv for lv, c in enumerate(codes) if c == 1}
                 for i in range(len(data))]
    for j, n in enumerate(levels):
        if j == var:
            continue
        for level in range(n):
            left = sum(1 for i in range(len(data)) if data[i][0][j] == level and goes_left[i])
            right = sum(1 for i in range(len(data)) if data[i][0][j] == level and not goes_left[i])
            if left == right:
                return "input %d level %d splits evenly" % (j, level)
    agreements = [a for _, a, _, _ in surr]
    if len(set(agreements)) != len(agreements):
        return "surrogate agreements tie"
    return None


def rpart_files():
    r_ver = run_r('cat(as.character(packageVersion("rpart")))').strip()
    lines = header("rpart trees over the sets rp_*.csv (format: tools/grow_peer_fixtures.py)",
                   "rpart", "R %s, rpart %s" % (r_version(), r_ver))
    lines += ["# rpart.control(cp = 0, xval = 0, maxcompete = 0, maxdepth = d, minbucket = m,"
              " minsplit = 2m), split = \"gini\"; surrogate sets also maxsurrogate = 3,"
              " usesurrogate = 2, surrogatestyle = 0",
              "# tree <csv> <levels of each input, comma-separated> <depth limit> <m>",
              "# node <rpart node id> <input> <csplit code of each level: 1 left, 3 right,"
              " 2 absent>",
              "# surrogate <rpart node id> <agreement> <input> <csplit codes>",
              "# where <rpart's leaf node id of every row, in row order>"]
    files = {}
    jobs = [(name, rows, levels, depth, m, 0) for name, rows, levels, settings in RPART_SETS
            for depth, m in settings]
    jobs += [(name, rows, levels, 1, 10, 3) for name, rows, levels in SURROGATE_SETS]
    for name, rows, levels, depth, m, surrogates in jobs:
        why = None
        for attempt in range(300):
            rng = SplitMix64(0x5EED_2000 + 7919 * attempt + sum(map(ord, name)))
            data = draw_nominal(rng, rows, levels)
            if not level_shares_distinct(data, levels):
                why = "level shares tie"
                continue
            exact, why = exact_nominal_tree(data, depth, m)
            if why is not None:
                continue
            nodes, surr, where = run_rpart(data, levels, depth, m, surrogates)
            why = check_rpart_tree(data, exact, nodes, where)
            if why is None and surrogates:
                why = check_surrogates(data, levels, nodes, surr)
            if why is None:
                break
        if why is not None:
            stop("no draw of set %s keeps depth %d m %d (last: %s)" % (name, depth, m, why))
        csv = "rp_%s_%d.csv" % (name, attempt)
        files[csv] = csv_text(data, len(levels))
        lines.append("tree %s %s %d %d" % (csv, ",".join(map(str, levels)), depth, m))
        for node in sorted(nodes):
            var, codes = nodes[node]
            lines.append("node %d %d %s" % (node, var, " ".join(map(str, codes))))
        for node, agree, var, codes in surr:
            lines.append("surrogate %d %s %d %s" % (node, fmt(agree), var,
                                                    " ".join(map(str, codes))))
        lines.append("where " + " ".join(map(str, where)))
    files["rpart_trees.txt"] = "\n".join(lines) + "\n"
    return files


# ---------------------------------------------------------------- benchmark data

# sha256 of the benchmark data set by its row count; a count not listed
# here is written and its digest printed, to be added.
BENCH_DIGESTS = {
    200_000: "cc4f22a172ec54cb28898100ba9dc320f6ecee2c658cf145bd44d04e7fd22e48",
    1_000_000: "5f60ed696ee50df8833e711c9364e47440e7d41a320cc9fb2a3c5ea0eafac083",
}


def bench_data(argv):
    """bench-data --rows N --out PATH: scikit-learn's make_classification
    (28 inputs, 14 informative, 2 redundant, random_state 0), the values
    rounded to float32 and written with 9 significant digits, so every tool
    reads the same numbers. An existing file with the right digest is kept."""
    rows = int(argv[argv.index("--rows") + 1]) if "--rows" in argv else 1_000_000
    if "--out" not in argv:
        stop("bench-data needs --out PATH")
    out = argv[argv.index("--out") + 1]
    want = BENCH_DIGESTS.get(rows)
    if want and os.path.exists(out):
        if hashlib.sha256(open(out, "rb").read()).hexdigest() == want:
            print("kept " + out)
            return
    from sklearn.datasets import make_classification
    x, y = make_classification(n_samples=rows, n_features=28, n_informative=14,
                               n_redundant=2, random_state=0)
    x = x.astype(np.float32)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(",".join(["x%d" % j for j in range(28)] + ["y"]) + "\n")
        np.savetxt(f, np.column_stack([x.astype(np.float64), y]), fmt=["%.9g"] * 28 + ["%d"],
                   delimiter=",")
    digest = hashlib.sha256(open(tmp, "rb").read()).hexdigest()
    if want and digest != want:
        os.remove(tmp)
        stop("benchmark data of %d rows has sha256 %s, not %s" % (rows, digest, want))
    os.replace(tmp, out)
    print("wrote %s (sha256 %s%s)" % (out, digest, "" if want else ", not yet recorded"))


# ---------------------------------------------------------------- writing

PARTS = {"split": split_tests_file, "sklearn": sklearn_files, "rpart": rpart_files}


def read_sums():
    sums = {}
    if os.path.exists(SUMS):
        with open(SUMS) as f:
            for line in f:
                digest, name = line.split()
                sums[name] = digest
    return sums


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if argv[:1] == ["bench-data"]:
        bench_data(argv[1:])
        return
    check = "--check" in argv
    names = [a for a in argv if not a.startswith("--")] or ["split"]
    for n in names:
        if n not in PARTS:
            stop("unknown part %r (known: %s)" % (n, ", ".join(sorted(PARTS))))
    files = {}
    for n in names:
        files.update(PARTS[n]())
    sums = read_sums()
    failed = []
    for name, text in sorted(files.items()):
        data = text.encode()
        digest = hashlib.sha256(data).hexdigest()
        path = os.path.join(DATA, name)
        if check:
            on_disk = open(path, "rb").read() if os.path.exists(path) else b""
            if on_disk != data or sums.get(name) != digest:
                failed.append(name)
        sums[name] = digest
    if check:
        if failed:
            stop("differs from the committed fixture: " + ", ".join(failed))
        print("all %d fixtures match" % len(files))
        return
    os.makedirs(DATA, exist_ok=True)
    for name, text in sorted(files.items()):
        write_atomically(os.path.join(DATA, name), text.encode())
    write_atomically(SUMS, "".join("%s  %s\n" % (d, n) for n, d in sorted(sums.items())).encode())
    print("wrote " + ", ".join(sorted(files)))


if __name__ == "__main__":
    main(sys.argv[1:])
