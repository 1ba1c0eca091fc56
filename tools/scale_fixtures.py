#!/usr/bin/python3
"""Writes the data sets of the program's tests of weights and targets of any
scale (tests/app/scale_test.cpp), run by hand from the repository root:

    /usr/bin/python3 tools/scale_fixtures.py

It needs Debian's interpreter with python3-sklearn (its diabetes data) and
Rscript with r-cran-mass (its Pima and Boston data). Files, in
tests/app/data/:

  pima_weights.csv     MASS's Pima.tr and Pima.te one after the other (532
                       rows, class target `type`), with a frequency column `w`
                       of whole numbers from 1 to 3 drawn by the generator
                       below.
  boston_weights.csv   MASS's Boston (506 rows, interval target `medv`) with a
                       frequency column `w` drawn likewise.
  diabetes.csv         sklearn's load_diabetes(scaled=False) (442 rows): the
                       ten inputs as the data set holds them and the target
                       `y` (whole numbers from 25 to 346).
  mixed_sign.csv       221 pairs of rows sharing `z` (uniform on 0..1): one
                       row with `x` below 0.5 and `y` = 1 + z, the other with
                       `x` above 0.5 and `y` = -(1 + z); the tests give `y` a
                       unit by appending an exponent (`e152`) to its text.

The tests scale weights and targets by appending an exponent to the text of
each value (`2e-1` for a weight of 2 at x0.1), so that a value is the exact
decimal scaled, as a user's file in another unit would hold it.

The random numbers come from splitmix64 written out here (seed fixed), so a
second run writes the same bytes.
"""
import csv
import io
import os
import subprocess
import sys

OUT = os.path.join("tests", "app", "data")
MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) / float(1 << 53)

    def weight(self):
        return 1 + self.next() % 3


def r_table(expression):
    """A data frame of MASS as CSV text, numbers as R prints them in full."""
    script = ("suppressPackageStartupMessages(library(MASS)); "
              "write.csv(%s, stdout(), row.names = FALSE, quote = FALSE)" % expression)
    return subprocess.run(["Rscript", "-e", script], check=True, capture_output=True,
                          text=True).stdout


def versions():
    r = subprocess.run(["Rscript", "-e", "cat(as.character(packageVersion('MASS')))"],
                       check=True, capture_output=True, text=True).stdout.strip()
    import sklearn
    return "MASS %s, sklearn %s" % (r, sklearn.__version__)


def with_weights(text, seed):
    rows = list(csv.reader(io.StringIO(text)))
    gen = SplitMix64(seed)
    out = [rows[0] + ["w"]]
    for row in rows[1:]:
        out.append(row + [str(gen.weight())])
    return out


def diabetes():
    from sklearn.datasets import load_diabetes
    d = load_diabetes(scaled=False)
    out = [list(d.feature_names) + ["y"]]
    for x, y in zip(d.data, d.target):
        out.append(["%.10g" % v for v in x] + ["%d" % y])
    return out


def mixed_sign():
    gen = SplitMix64(71)
    out = [["x", "z", "y"]]
    for _ in range(221):
        z = round(gen.uniform(), 4)
        low = round(0.5 * gen.uniform(), 4)
        high = round(0.5 + 0.5 * gen.uniform(), 4)
        if high == 0.5:
            high = 0.5001
        out.append(["%g" % low, "%g" % z, "%.4f" % (1 + z)])
        out.append(["%g" % high, "%g" % z, "-%.4f" % (1 + z)])
    return out


def write(name, rows):
    path = os.path.join(OUT, name)
    with open(path + ".tmp", "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)
    os.replace(path + ".tmp", path)
    print(path, len(rows) - 1, "rows")


def main():
    print("made with", versions(), file=sys.stderr)
    write("pima_weights.csv", with_weights(r_table("rbind(Pima.tr, Pima.te)"), 1))
    write("boston_weights.csv", with_weights(r_table("Boston"), 2))
    write("diabetes.csv", diabetes())
    write("mixed_sign.csv", mixed_sign())


if __name__ == "__main__":
    main()
