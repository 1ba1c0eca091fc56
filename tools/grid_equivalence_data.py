#!/usr/bin/env python3
"""Writes the data set of the grid equivalence test (tests/app/data/grid_rows.csv).

The numbers are decimals (tenths and hundredths) and the weights tenths, whose
sums in double precision would round by the order in which the workers and
ranks add them: the engine sums them exactly, so a grid run and a local run
must give the same files to the last byte. An interval target (`amount`) in
hundredths, a binary class target (`bought`), number inputs with missing
values, text inputs with blanks, a frequency from 0 to 4.9 in tenths
(`count`; a row of 0 is not used) and a role column (`part`: 0 training,
1 validation, 2 test, and rows of 3 or no value that a run with the role
column leaves out).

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
        age = rng.randrange(18 * 10, 80 * 10) / 10
        income = "" if rng.random() < 0.07 else str(rng.randrange(0, 20000) / 100)
        visits = "" if rng.random() < 0.05 else str(rng.randrange(0, 40))
        region = rng.choice(regions)
        channel = rng.choice(channels)
        plan = rng.choice(plans)
        base = age / 4 + (float(income) / 16 if income else 3) + (5 if channel == "web" else 0)
        amount = round((base + rng.randrange(-500, 500) / 100) * 100) / 100
        bought = "yes" if (base + rng.random() * 10) > 30 else "no"
        count = rng.randrange(0, 50) / 10
        part = rng.choices(["0", "1", "2", "3", ""], weights=[60, 20, 14, 3, 3])[0]
        out.write(f"{amount},{bought},{age},{income},{visits},{region},{channel},{plan},{count},{part}\n")


if __name__ == "__main__":
    main()
