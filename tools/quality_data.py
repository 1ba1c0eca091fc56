#!/usr/bin/python3
"""Writes the three public data sets that the quality of validation-pruned
trees is measured on, from Debian's python3-sklearn (only for this):
iris (150 rows, class target `species`), breast_cancer (569 rows, class
target `diagnosis`) and diabetes (442 rows, interval target `progression`,
its inputs unscaled), as CSV files under tests/app/data/quality/.

    /usr/bin/python3 tools/quality_data.py
"""
import csv
import os

from sklearn import datasets

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app", "data", "quality")


def plain(name):
    # Column names the program takes as they are: letters, digits, underscores.
    return "".join(c if c.isalnum() else "_" for c in name.strip()).strip("_")


def number(v):
    return repr(float(v)) if float(v) != int(v) else str(int(v))


def write(name, inputs, rows, target, targets):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow([plain(c) for c in inputs] + [target])
        for row, t in zip(rows, targets):
            w.writerow([number(v) for v in row] + [t])


def main():
    iris = datasets.load_iris()
    write("iris", iris.feature_names, iris.data, "species", [iris.target_names[t] for t in iris.target])
    cancer = datasets.load_breast_cancer()
    write("breast_cancer", cancer.feature_names, cancer.data, "diagnosis",
          [cancer.target_names[t] for t in cancer.target])
    diabetes = datasets.load_diabetes(scaled=False)
    write("diabetes", diabetes.feature_names, diabetes.data, "progression",
          [number(t) for t in diabetes.target])


if __name__ == "__main__":
    main()
