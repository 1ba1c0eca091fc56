#!/usr/bin/env python3
"""Writes the data set of the grid equivalence test (tests/app/data/grid_rows.csv).

Every number is a multiple of 1/8 and every weight an integer, so that sums
of weights, targets and their squares are exact in double precision whatever
order the workers and ranks add them in: a grid run and a local run must then
give the same files to the last byte. An interval target (`amount`) on a grid
of eighths, a binary class target (`bought`), number inputs with missing
values, text inputs with blanks, an integer frequency from 0 to 4 (`count`)
and a role column (`part`: 0 training, 1 validation, 2 test, and rows of
3 or no value that a run with the role column leaves out).

    python3 tools/grid_equivalence_data.py > tests/app/data/grid_rows.csv
"""
import random
import sys

ROWS = 3000


def main():
    rng = random.Random(20261215)
    out = sys.stdout
    out.write("amount,bought,age,income,visits,region,channel,plan,count,part\n")
    regions = ["north", "south", "east", "west", ""]
    channels = ["web", "store", "phone"]
    plans = ["basic", "plus", "pro", "", "trial", "team"]
    for _ in range(ROWS):
        age = rng.randrange(18 * 8, 80 * 8) / 8
        income = "" if rng.random() < 0.07 else str(rng.randrange(0, 1600) / 8)
        visits = "" if rng.random() < 0.05 else str(rng.randrange(0, 40))
        region = rng.choice(regions)
        channel = rng.choice(channels)
        plan = rng.choice(plans)
        base = age / 4 + (float(income) / 16 if income else 3) + (5 if channel == "web" else 0)
        amount = round((base + rng.randrange(-40, 40) / 8) * 8) / 8
        bought = "yes" if (base + rng.random() * 10) > 30 else "no"
        count = rng.randrange(0, 5)
        part = rng.choices(["0", "1", "2", "3", ""], weights=[60, 20, 14, 3, 3])[0]
        out.write(f"{amount},{bought},{age},{income},{visits},{region},{channel},{plan},{count},{part}\n")


if __name__ == "__main__":
    main()
