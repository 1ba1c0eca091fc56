#!/usr/bin/python3
"""Fit the rational approximations of prob/ whose shape is fixed by the code
but for which no published coefficient set of that exact shape was at hand.

  log Gamma on [1, 1.5):   c * P1(c) / Q1(c), c = t - 1, P1 and Q1 of degree 6,
                            P1(0) = -Euler's constant, Q1(0) = 1
  log Gamma on [1.5, 2]:   c * P2(c) / Q2(c), c = t - 2, P2(0) = 1 - Euler's constant
  normal quantile, q in (0.01, 0.5]:
                           t * P(t) / Q(t), degree 7 over 7,
                           t = sqrt(-2 log q) - sqrt(2 log 2), P(0) = 1.4756646266356057,
                           Q(0) = 1
  normal quantile, q in [1e-17, 0.01]:
                           t * P(u) / (u * Q(u) + 1.389640654034189e-05), u = 1/t,
                           P of degree 8, Q monic of degree 6

Method: Lawson's iteratively reweighted least squares on the linearised
relative error (Sanathanan-Koerner reweighting for the denominator), at
60 significant digits with mpmath, on Chebyshev nodes; the coefficients are
then rounded to doubles and the rounded set is checked.

Run with Debian's python3 (python3-mpmath).  Prints C++ initialisers.
"""
import sys
import mpmath as mp

mp.mp.dps = 60


def cheb_nodes(a, b, n):
    return [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (2 * i + 1) / (2 * n)) for i in range(n)]


def polyval(coeffs, x):
    # coeffs[0] is the constant term
    s = mp.mpf(0)
    for c in reversed(coeffs):
        s = s * x + c
    return s


def lawson_fit(points, build_row, rhs_of, evaluate, target, n_unknown, iters=60):
    """build_row(x, h, denom_old) -> list of coefficients of the unknowns in the
    linearised error; rhs_of(x, h, denom_old) -> right-hand side; evaluate(sol, x)
    -> approximation; target: dict x -> exact value."""
    weights = [mp.mpf(1) / len(points)] * len(points)
    denom_old = {x: mp.mpf(1) for x in points}
    sol = None
    best = None
    for it in range(iters):
        rows, rhs = [], []
        for w, x in zip(weights, points):
            sw = mp.sqrt(w)
            row = build_row(x, target[x], denom_old[x])
            rows.append([sw * r for r in row])
            rhs.append(sw * rhs_of(x, target[x], denom_old[x]))
        A = mp.matrix(rows)
        b = mp.matrix(rhs)
        sol, _ = mp.qr_solve(A, b)
        sol = [sol[i] for i in range(n_unknown)]
        errs = []
        for x in points:
            approx, denom = evaluate(sol, x)
            denom_old[x] = denom
            errs.append(abs(approx / target[x] - 1))
        emax = max(errs)
        if best is None or emax < best[0]:
            best = (emax, list(sol))
        tot = mp.fsum(w * e for w, e in zip(weights, errs))
        weights = [w * e / tot for w, e in zip(weights, errs)]
    return best


def to_double(v):
    return float(v)


def report(name, coeffs):
    print(f"// {name}")
    print("    " + ", ".join(repr(to_double(c)) for c in coeffs) + ",")


def fit_lgamma(lo, hi, shift, const):
    # approximate h(c) = lgamma(shift + c) / c by P(c)/Q(c), P(0) = const, Q(0) = 1
    const = mp.mpf(const)
    pts = [x for x in cheb_nodes(mp.mpf(lo), mp.mpf(hi), 240) if abs(x) > mp.mpf('1e-30')]
    target = {x: mp.loggamma(shift + x) / x for x in pts}

    # unknowns p1..p6, q1..q6 ; P - hQ = 0 -> sum p_i c^i - h sum q_i c^i = h - const
    def row(x, h, d):
        return [x**i / (h * d) for i in range(1, 7)] + [-h * x**i / (h * d) for i in range(1, 7)]

    def rhs(x, h, d):
        return (h - const) / (h * d)

    def ev(sol, x):
        P = polyval([const] + sol[:6], x)
        Q = polyval([mp.mpf(1)] + sol[6:], x)
        return P / Q, Q

    err, sol = lawson_fit(pts, row, rhs, ev, target, 12)
    P = [const] + sol[:6]
    Q = [mp.mpf(1)] + sol[6:]
    return err, P, Q


def check_lgamma(P, Q, lo, hi, shift):
    Pd = [mp.mpf(to_double(c)) for c in P]
    Qd = [mp.mpf(to_double(c)) for c in Q]
    worst = 0
    for x in cheb_nodes(mp.mpf(lo), mp.mpf(hi), 2000):
        if abs(x) < mp.mpf('1e-20'):
            continue
        g = x * polyval(Pd, x) / polyval(Qd, x)
        e = abs(g - mp.loggamma(shift + x))
        worst = max(worst, e)
    return worst


S0 = mp.mpf(1.1774100225154747)  # the double used by the code for sqrt(2 ln 2)
# The central form must vanish at t = 0, so it is fitted on the exact shift;
# the double shift only perturbs the argument by about 1e-17.
S0_EXACT = mp.sqrt(2 * mp.log(2))
K_TAIL = mp.mpf(1.389640654034189e-05)


def quantile_of_t(t, shift=S0):
    s = t + shift
    q = mp.exp(-s * s / 2)
    return -mp.sqrt(2) * mp.erfinv(2 * q - 1)  # the upper quantile magnitude


def fit_quantile_central():
    c0 = mp.mpf(1.4756646266356057)
    q_edge = mp.mpf('0.01')
    t_hi = mp.sqrt(-2 * mp.log(q_edge)) - S0_EXACT
    pts = cheb_nodes(mp.mpf('1e-8'), t_hi, 240)
    target = {t: quantile_of_t(t, S0_EXACT) / t for t in pts}

    def row(x, h, d):
        return [x**i / (h * d) for i in range(1, 8)] + [-h * x**i / (h * d) for i in range(1, 8)]

    def rhs(x, h, d):
        return (h - c0) / (h * d)

    def ev(sol, x):
        P = polyval([c0] + sol[:7], x)
        Q = polyval([mp.mpf(1)] + sol[7:], x)
        return P / Q, Q

    err, sol = lawson_fit(pts, row, rhs, ev, target, 14)
    return err, [c0] + sol[:7], [mp.mpf(1)] + sol[7:], t_hi


def fit_quantile_tail():
    t_lo = mp.sqrt(-2 * mp.log(mp.mpf('0.01'))) - S0
    t_hi = mp.sqrt(-2 * mp.log(mp.mpf('1e-17'))) - S0
    upts = cheb_nodes(1 / t_hi, 1 / t_lo, 260)
    target = {u: quantile_of_t(1 / u) * u for u in upts}  # r / t

    # r/t = P(u) / (u^7 + q5 u^6 + ... + q0 u + K)
    # unknowns p0..p8, q0..q5: P(u) - h (q0 u + ... + q5 u^6) = h (K + u^7)
    def row(u, h, d):
        return [u**i / (h * d) for i in range(0, 9)] + [-h * u**(i + 1) / (h * d) for i in range(0, 6)]

    def rhs(u, h, d):
        return h * (K_TAIL + u**7) / (h * d)

    def ev(sol, u):
        P = polyval(sol[:9], u)
        D = u * polyval(sol[9:] + [mp.mpf(1)], u) + K_TAIL
        return P / D, D

    err, sol = lawson_fit(upts, row, rhs, ev, target, 15)
    return err, sol[:9], sol[9:] + [mp.mpf(1)], (t_lo, t_hi)


def check_quantile_central(P, Q, t_hi):
    Pd = [mp.mpf(to_double(c)) for c in P]
    Qd = [mp.mpf(to_double(c)) for c in Q]
    worst = 0
    for t in cheb_nodes(mp.mpf('1e-6'), t_hi, 1500):
        r = t * polyval(Pd, t) / polyval(Qd, t)
        worst = max(worst, abs(r / quantile_of_t(t, S0_EXACT) - 1))
    return worst


def check_quantile_tail(P, Q, tr):
    Pd = [mp.mpf(to_double(c)) for c in P]
    Qd = [mp.mpf(to_double(c)) for c in Q]
    worst = 0
    for t in cheb_nodes(tr[0], tr[1], 1500):
        u = 1 / t
        r = t * polyval(Pd, u) / (u * polyval(Qd, u) + K_TAIL)
        worst = max(worst, abs(r / quantile_of_t(t) - 1))
    return worst


def main():
    euler = mp.euler
    err1, P1, Q1 = fit_lgamma(0, 0.5, 1, -euler)
    err2, P2, Q2 = fit_lgamma(-0.5, 0, 2, 1 - euler)
    print("// log Gamma on [1, 1.5): fit relative error %s, rounded absolute error %s"
          % (mp.nstr(err1, 3), mp.nstr(check_lgamma(P1, Q1, 0, 0.5, 1), 3)))
    report("P1 (constant term first)", P1)
    report("Q1", Q1)
    print("// log Gamma on [1.5, 2]: fit relative error %s, rounded absolute error %s"
          % (mp.nstr(err2, 3), mp.nstr(check_lgamma(P2, Q2, -0.5, 0, 2), 3)))
    report("P2", P2)
    report("Q2", Q2)
    err3, PC, QC, t_hi = fit_quantile_central()
    print("// normal quantile, central: fit relative error %s, rounded %s"
          % (mp.nstr(err3, 3), mp.nstr(check_quantile_central(PC, QC, t_hi), 3)))
    report("P", PC)
    report("Q", QC)
    err4, PT, QT, tr = fit_quantile_tail()
    print("// normal quantile, tail: fit relative error %s, rounded %s"
          % (mp.nstr(err4, 3), mp.nstr(check_quantile_tail(PT, QT, tr), 3)))
    report("P", PT)
    report("Q (monic; leading 1 last)", QT)
    print("// mpmath", mp.__version__, "python", sys.version.split()[0])


if __name__ == "__main__":
    main()
