#!/usr/bin/env python3
"""Makes the CSV files the reader's benchmark and memory checks run on (they
are not committed):

  numbers.csv  1,000,000 rows: a binary class target y and 28 numeric inputs
               x1..x28, each value with 9 significant digits (about 336 MB)
  texts.csv    1,000,000 rows: a binary class target y and 10 text inputs
               t1..t10 of 5 to 40 characters, from 3 to 1,000,000 distinct
               values a column

usage: make_csv_bench_data.py [DIR] [--rows N]   (DIR defaults to /tmp/gx_csv_bench)
"""
import os
import random
import string
import sys


def numbers_file(path, rows, rng):
    cols = 28
    scales = [10.0 ** (k % 7 - 3) for k in range(cols)]
    with open(path, "w", newline="") as out:
        out.write("y," + ",".join(f"x{k + 1}" for k in range(cols)) + "\n")
        gauss = rng.gauss
        for _ in range(rows):
            values = ["%.9g" % (gauss(0.0, 1.0) * s) for s in scales]
            out.write(("1," if rng.random() < 0.3 else "0,") + ",".join(values) + "\n")


def texts_file(path, rows, rng):
    sizes = [3, 10, 50, 200, 1000, 5000, 20000, 100000, 500000, 1000000]
    letters = string.ascii_letters + string.digits + " -_"

    def word():
        n = rng.randint(5, 40)
        # Letters first and last, so that no value has blanks around it.
        middle = "".join(rng.choice(letters) for _ in range(n - 2))
        return rng.choice(string.ascii_letters) + middle + rng.choice(string.ascii_letters)

    vocabularies = [[word() for _ in range(min(v, rows))] for v in sizes]
    with open(path, "w", newline="") as out:
        out.write("y," + ",".join(f"t{k + 1}" for k in range(len(sizes))) + "\n")
        for r in range(rows):
            cells = []
            for k, vocab in enumerate(vocabularies):
                # The largest vocabulary gives every row its own value.
                cells.append(vocab[r % len(vocab)] if sizes[k] >= rows else rng.choice(vocab))
            out.write(("1," if rng.random() < 0.3 else "0,") + ",".join(cells) + "\n")


def main(argv):
    rows = 1000000
    args = list(argv)
    if "--rows" in args:
        i = args.index("--rows")
        rows = int(args[i + 1])
        del args[i:i + 2]
    folder = args[0] if args else "/tmp/gx_csv_bench"
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20240607)
    numbers_file(os.path.join(folder, "numbers.csv"), rows, rng)
    texts_file(os.path.join(folder, "texts.csv"), rows, rng)
    for name in ("numbers.csv", "texts.csv"):
        path = os.path.join(folder, name)
        print(f"{path}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
