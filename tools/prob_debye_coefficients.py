#!/usr/bin/python3
"""Print the coefficients of Debye's polynomials u_1(q) .. u_11(q) of the
uniform asymptotic expansion of the modified Bessel function I_nu(nu z)
(Abramowitz and Stegun 9.3.9, 9.3.10), exactly from their recurrence

    u_(k+1)(q) = q^2 (1 - q^2) u_k'(q) / 2 + (1/8) int_0^q (1 - 5 t^2) u_k(t) dt,

u_0 = 1, as C++ initialisers for prob/bessel.cpp: u_k has nonzero terms only
in q^k, q^(k+2), ..., q^(3k); each row lists those, lowest power first.

    /usr/bin/python3 tools/prob_debye_coefficients.py
"""
from fractions import Fraction


def deriv(p):
    return [i * c for i, c in enumerate(p)][1:] or [Fraction(0)]


def mul(p, q):
    r = [Fraction(0)] * (len(p) + len(q) - 1)
    for i, a in enumerate(p):
        for j, b in enumerate(q):
            r[i + j] += a * b
    return r


def add(p, q):
    n = max(len(p), len(q))
    return [(p[i] if i < len(p) else 0) + (q[i] if i < len(q) else 0) for i in range(n)]


def integral(p):
    return [Fraction(0)] + [c / (i + 1) for i, c in enumerate(p)]


def main():
    u = [Fraction(1)]
    for k in range(1, 12):
        a = mul([Fraction(0), Fraction(0), Fraction(1, 2), Fraction(0), Fraction(-1, 2)], deriv(u))
        b = [c / 8 for c in integral(mul([Fraction(1), Fraction(0), Fraction(-5)], u))]
        u = add(a, b)
        while len(u) > 1 and u[-1] == 0:
            u.pop()
        assert u[1 - 1] == 0 or k == 0
        terms = [u[i] for i in range(k, 3 * k + 1, 2)]
        assert all(u[i] == 0 for i in range(len(u)) if i < k or (i - k) % 2 or i > 3 * k)
        print("    {" + ", ".join(repr(float(t)) for t in terms) + "},  // u_%d" % k)
    # check: u_1 = (3q - 5q^3)/24, u_2 = (81q^2 - 462q^4 + 385q^6)/1152


if __name__ == "__main__":
    main()
