#!/usr/bin/env python3
"""Cases of correctly rounded sums for tests/util/exact_sum_test.cpp.

Python's math.fsum rounds the exact sum of its values once: each case lists
its values and fsum's sum, as hexadecimal doubles, in C++ initialiser form.
Run: python3 tools/exact_sum_fixture.py > tests/util/exact_sum_cases.inc
"""
import math
import random

rng = random.Random(20260517)


def case(values):
    return values, math.fsum(values)


def spread(n, lo, hi):
    return [rng.choice([-1, 1]) * math.ldexp(rng.random(), rng.randint(lo, hi)) for _ in range(n)]


cases = [
    case([0.1] * 10),
    case([1e308, 1.0, -1e308]),
    case([1.0, 2.0 ** -60, 2.0 ** -120, -1.0]),
    case([5e-324, 5e-324, 2.2250738585072014e-308, -5e-324]),
    case([1.0, 2.0 ** -53]),
    case([1.0, 2.0 ** -53, 2.0 ** -106]),
    case([rng.random() for _ in range(400)]),
    case(spread(200, -1074, 1000)),
    case(spread(300, -40, 40) + [1e300, -1e300]),
    case([rng.random() * 1e-3 for _ in range(300)] + [1e6, -1e6]),
]

print("// Made by tools/exact_sum_fixture.py (math.fsum); do not edit.")
for values, total in cases:
    body = ", ".join(v.hex() for v in values)
    print("{{%s}, %s}," % (body, total.hex()))
