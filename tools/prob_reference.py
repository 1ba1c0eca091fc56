#!/usr/bin/python3
"""Write tests/prob/data/reference.csv: reference values for the probability
functions of prob/, computed with mpmath (high precision), R and scipy.

Run with Debian's python3 (python3-mpmath, python3-scipy) and Rscript
(r-base-core) on PATH:

    /usr/bin/python3 tools/prob_reference.py > tests/prob/data/reference.csv

Columns: function, inputs (';'-separated), expected, tolerance, source.
How a row is compared (tests/prob/reference_test.cpp):
  * functions on the value scale (exp_trapping, pow_trapping, expm1_small,
    log_one_plus, mills_ratio, normal_cdf, normal_erfc, beta_pessimistic,
    the quantiles, bessel_scaled, bessel_value, the probability-scale
    routines, and ncx2_log_near_one and ncf_log_near_one, the log of the
    tail that lies near 1):
    |got - expected| <= tolerance * |expected|
  * everything else (logs, log tails, quantiles):
    |got - expected| <= tolerance * max(1, |expected|)
"""
import math
import subprocess
import sys

import mpmath as mp
import scipy
from scipy import special

mp.mp.dps = 50

rows = []


def fmt(v):
    return repr(float(v))


def add(func, inputs, expected, tol, source):
    rows.append((func, ";".join(repr(float(i)) for i in inputs), fmt(expected), repr(float(tol)), source))


# ---------------------------------------------------------------- R helper
r_queue = []


def r_later(func, inputs, expr, tol, transform=None):
    r_queue.append((func, inputs, expr, tol, transform))


def run_r():
    if not r_queue:
        return
    script = "\n".join('cat(sprintf("%%.17g\\n", %s))' % q[2] for q in r_queue)
    out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True).stdout.split()
    assert len(out) == len(r_queue), (len(out), len(r_queue))
    for (func, inputs, _expr, tol, transform), text in zip(r_queue, out):
        v = float(text)
        if transform:
            v = transform(v)
        add(func, inputs, v, tol, "R")
    r_queue.clear()


def r_version():
    out = subprocess.run(["Rscript", "-e", 'cat(R.version.string)'], capture_output=True, text=True, check=True)
    return out.stdout.strip()


# ----------------------------------------------------------- elementary
def elementary():
    for x in [-1.0, -0.7, -0.3, -1e-5, 1e-10, 0.2, 0.5, 0.9, 1.0]:
        add("exp_trapping", [x], mp.exp(mp.mpf(x)), 3e-16 * max(1.0, abs(x)), "mpmath")
    for x in [2.5, -7.25, 10.0, 100.0, -100.0, 345.6, 700.0, -700.0, 709.7, -708.0]:
        add("exp_trapping", [x], mp.exp(mp.mpf(x)), 3e-16 * max(1.0, abs(x)), "mpmath")
    general = [(1.5, 2.3), (10.0, -3.7), (0.3, 123.456), (7.0, 1e-3), (2.0, 1023.5), (0.999, -1e5 + 0.5),
               (123.0, 0.25), (1e-300, 0.75), (5e-324, 0.5001), (3.0, -600.2), (1.0000001, 1234567.5)]
    for a, b in general:
        add("pow_trapping", [a, b], mp.power(mp.mpf(a), mp.mpf(b)), 4e-16, "mpmath")
    # Repeated squaring: the relative error grows with the exponent (each
    # squaring doubles what the operand carries), about |b| ulps at worst.
    integral = [(3.0, 40.0), (1.0001, 1e6), (-2.0, 3.0), (2.0, -2.0), (0.5, 1000.0), (-1.5, -7.0), (1.1, 7000.0),
                (0.999, 2048.0)]
    for a, b in integral:
        add("pow_trapping", [a, b], mp.power(mp.mpf(a), mp.mpf(b)), max(4e-16, 2.3e-16 * abs(b)), "mpmath")
    for a, b in [(1.0000000001, 3e9), (0.9999999999, -4e9)]:
        add("pow_trapping", [a, b], mp.power(mp.mpf(a), mp.mpf(b)), 1e-12, "mpmath")
    for x in [1e-5, -0.005, 0.01, -0.01, 0.0100001, 0.5, -0.3, 3.0]:
        add("expm1_small", [x], mp.expm1(mp.mpf(x)), 2e-14, "mpmath")
    for x in [1e-10, -1e-7, 0.03125, -0.03, 0.0313, 0.5, -0.5, 10.0]:
        add("log_one_plus", [x], mp.log1p(mp.mpf(x)), 1e-14, "mpmath")
    for x in [0.5, 1.5, 0.001, 1e-10, 1e-300, 1.2, 1.45, 1.55, 1.7, 1.0000001, 1.9999, 2.5, 3.3, 7.9, 14.999,
              15.0, 100.5, 1e5, 1e10, 0.8]:
        add("log_gamma", [x], mp.loggamma(mp.mpf(x)), 1e-15, "mpmath")
    for a, b in [(0.001, 1e6), (2.0, 3.0), (2.0, 20.0), (0.5, 0.5), (100.0, 200.0), (1e4, 1e4), (3.0, 1e8),
                 (1.0, 1.0), (14.5, 0.7), (40.0, 1e-3)]:
        add("log_beta", [a, b], mp.log(mp.beta(mp.mpf(a), mp.mpf(b))), 1e-13, "mpmath")


# ---------------------------------------------------------------- normal
def mills(x):
    x = mp.mpf(x)
    return mp.sqrt(mp.pi / 2) * mp.erfc(x / mp.sqrt(2)) * mp.exp(x * x / 2)


def normal():
    # Below 5 the ratio is exp(x^2/2 + log sqrt(2 pi)) times Phi(-x): the
    # exponential's error grows with its argument.
    for x in [-11.0, -5.0, -1.0, 0.0, 1.0, 3.0, 4.0, 4.999]:
        add("mills_ratio", [x], mills(x), max(1e-15, 3e-16 * (0.5 * x * x + 1.0)), "mpmath")
    for x in [5.0, 6.0, 10.0, 30.0, 100.0, 1e5]:
        add("mills_ratio", [x], mills(x), 1e-15, "mpmath")
    for z in [0.0, 0.3, 0.6629, 0.663, 1.0, -1.0, 2.5, -3.0, 4.0, -4.9, 4.9, -0.2]:
        add("normal_cdf", [z], mp.ncdf(mp.mpf(z)), 1e-14, "mpmath")
    for z in [-5.0, -6.0, -10.0, -20.0, -30.0, -37.0]:
        add("normal_cdf", [z], mp.ncdf(mp.mpf(z)), 1e-12, "mpmath")
    for x in [0.1, 0.5, 1.0, 3.0, 5.0, 10.0, 26.0, -0.3, -2.0]:
        # exp(-x^2) is one call: its error grows with x^2.
        add("normal_erfc", [x], mp.erfc(mp.mpf(x)), max(1e-14, 2e-16 * x * x), "mpmath")
    for z in [0.0, 1.0, -1.0, 3.0, -3.0, 5.0, -5.0, -10.0, 10.0, -30.0, 8.0, 20.0, -38.5, 4.99]:
        zz = mp.mpf(z)
        add("normal_log_lower", [z], mp.log(mp.ncdf(zz)), 1e-14, "mpmath")
        add("normal_log_upper", [z], mp.log(mp.ncdf(-zz)), 1e-14, "mpmath")
    for p in [1e-16, 1e-10, 0.001, 0.01, 0.0100001, 0.02, 0.1, 0.3, 0.5, 0.7, 0.975, 0.999, 1 - 1e-12]:
        pp = mp.mpf(p)
        z = mp.findroot(lambda t: mp.ncdf(t) - pp, mp.sqrt(2) * mp.erfinv(2 * pp - 1))
        add("normal_quantile", [p], z, 1e-15, "mpmath")
    for p in [1e-300, 1e-20, 1e-17, 5e-17]:
        pp = mp.mpf(p)
        z = mp.findroot(lambda t: mp.log(mp.ncdf(t)) - mp.log(pp), -mp.sqrt(-2 * mp.log(pp)))
        add("normal_quantile", [p], z, 1e-14, "mpmath")


# ------------------------------------------------------------ gamma tails
def gamma_mp(a, x):
    a, x = mp.mpf(a), mp.mpf(x)
    lo = mp.gammainc(a, 0, x, regularized=True)
    up = mp.gammainc(a, x, mp.inf, regularized=True)
    return mp.log(lo), mp.log(up)


def gamma_rows():
    # (shape, x, tolerance): asymptotic series, power series, both fractions,
    # raised shapes, huge shapes.
    small = [(1.0, 100.0), (0.5, 60.0), (2.5, 1000.0), (10.0, 5000.0), (1.0, 99.0), (5.0, 3.0), (50.0, 40.0),
             (0.3, 0.2), (0.3, 2.0), (5.0, 20.0), (50.0, 70.0), (0.7, 1e-3), (2.0, 1e-8), (1.5, 400.0),
             (30.0, 30.0), (0.5, 1.0), (1.0, 1.0), (3.0, 0.5), (0.05, 5.0), (0.9, 700.0)]
    for a, x in small:
        lo, up = gamma_mp(a, x)
        add("gamma_log_lower", [a, x], lo, 1e-14, "mpmath")
        add("gamma_log_upper", [a, x], up, 1e-14, "mpmath")
    medium = [(1e4, 9900.0), (1e4, 1.05e4), (1e4, 8000.0), (1e3, 1200.0), (1e4, 1e4)]
    for a, x in medium:
        lo, up = gamma_mp(a, x)
        add("gamma_log_lower", [a, x], lo, 1e-12, "mpmath")
        add("gamma_log_upper", [a, x], up, 1e-12, "mpmath")
    # shapes to 1e6 off the centre, and the normal approximation (R's pgamma)
    large = [(1e6, 9.9e5, 1e-10), (1e6, 1.01e6, 1e-10), (1e5, 9.9e4, 1e-10), (2e9, 2e9, 1e-10),
             (1e10, 1e10 + 1e5, 1e-10), (2e9, 1.8e9, 1e-10), (2e9, 2.2e9, 1e-10)]
    for a, x, tol in large:
        r_later("gamma_log_lower", [a, x], "pgamma(%r, %r, log.p=TRUE)" % (x, a), tol)
        r_later("gamma_log_upper", [a, x], "pgamma(%r, %r, lower.tail=FALSE, log.p=TRUE)" % (x, a), tol)
    # through the integration: shapes about 6e5 to 1e9 near the centre
    integ = [(1.5e6, 1.5e6), (1e7, 1e7 + 2e3), (5e8, 5e8 - 1e4)]
    for a, x in integ:
        r_later("gamma_log_lower", [a, x], "pgamma(%r, %r, log.p=TRUE)" % (x, a), 1e-7)
        r_later("gamma_log_upper", [a, x], "pgamma(%r, %r, lower.tail=FALSE, log.p=TRUE)" % (x, a), 1e-7)


def chisq_rows():
    pts = [(1.0, 100.0), (1.0, 3.841458820694124), (2.0, 1e-5), (49.0, 30.0), (49.0, 200.0), (10.0, 1400.0),
           (3.0, 7.5), (1.0, 1300.0), (20.0, 20.0), (1.0, 1e-6), (7.0, 0.5)]
    for df, x in pts:
        lo, up = gamma_mp(df / 2, x / 2)
        add("chisq_log_lower", [df, x], lo, 1e-14, "mpmath")
        add("chisq_log_upper", [df, x], up, 1e-14, "mpmath")
    r_later("chisq_log_upper", [3e6, 3e6], "pchisq(3e6, 3e6, lower.tail=FALSE, log.p=TRUE)", 1e-7)
    r_later("chisq_log_lower", [3e6, 3e6], "pchisq(3e6, 3e6, log.p=TRUE)", 1e-7)
    r_later("chisq_log_upper", [2e5, 2.1e5], "pchisq(2.1e5, 2e5, lower.tail=FALSE, log.p=TRUE)", 1e-10)


# ----------------------------------------------------------------- F and beta
def f_mp(df1, df2, x):
    df1, df2, x = mp.mpf(df1), mp.mpf(df2), mp.mpf(x)
    y = df1 * x / (df1 * x + df2)
    lo = mp.betainc(df1 / 2, df2 / 2, 0, y, regularized=True)
    up = mp.betainc(df2 / 2, df1 / 2, 0, 1 - y, regularized=True)
    return mp.log(lo), mp.log(up)


def f_rows():
    pts = [(5.0, 10.0, 3.0), (5.0, 10.0, 2.0), (1.0, 1.0, 1.0), (1.0, 30.0, 4.17), (2.0, 50.0, 0.5),
           (3.0, 100.0, 25.0), (49.0, 1000.0, 1.0), (49.0, 200.0, 1.0), (10.0, 10.0, 50.0),
           (2.0, 7.0, 1e4), (4.0, 60.0, 200.0), (1.0, 1e4, 600.0), (7.0, 3.5, 2.0 / 7.0 * 3.5),
           (0.5, 2.5, 0.7), (30.0, 3.0, 0.1)]
    for df1, df2, x in pts:
        lo, up = f_mp(df1, df2, x)
        add("fdist_log_lower", [df1, df2, x], lo, 1e-13, "mpmath")
        add("fdist_log_upper", [df1, df2, x], up, 1e-13, "mpmath")
    for df1, df2, x in [(3.0, 2e6, 2.0), (20.0, 5e6, 1.5), (1.0, 3e6, 40.0)]:
        r_later("fdist_log_upper", [df1, df2, x], "pf(%r, %r, %r, lower.tail=FALSE, log.p=TRUE)" % (x, df1, df2),
                1e-13)
        r_later("fdist_log_lower", [df1, df2, x], "pf(%r, %r, %r, log.p=TRUE)" % (x, df1, df2), 1e-13)


def beta_rows():
    pts = [(0.3, 2.0, 3.0, 1e-14), (0.7, 2.0, 3.0, 1e-14), (0.1, 0.5, 0.5, 1e-14), (0.5, 1e4, 1e4, 1e-10),
           (0.49, 1e4, 1e4, 1e-10), (0.51, 1e4, 1e4, 1e-10), (0.999, 5.0, 0.3, 1e-14), (1e-5, 0.2, 40.0, 1e-14),
           (0.02, 11.0, 990.0, 1e-13), (0.5, 1.0, 1.0, 1e-14)]
    for x, a, b, tol in pts:
        if max(a, b) > 500:  # mpmath's hypergeometric series gives up here
            r_later("beta_log_lower", [x, a, b], "pbeta(%r, %r, %r, log.p=TRUE)" % (x, a, b), tol)
            r_later("beta_log_upper", [x, a, b], "pbeta(%r, %r, %r, lower.tail=FALSE, log.p=TRUE)" % (x, a, b), tol)
            continue
        xx, aa, bb = mp.mpf(x), mp.mpf(a), mp.mpf(b)
        lo = mp.betainc(aa, bb, 0, xx, regularized=True)
        up = mp.betainc(bb, aa, 0, 1 - xx, regularized=True)
        add("beta_log_lower", [x, a, b], mp.log(lo), tol, "mpmath")
        add("beta_log_upper", [x, a, b], mp.log(up), tol, "mpmath")
    # Huge parameters (the fraction needs more than 399 iterations).
    for x, a, b in [(0.2, 1e6, 4e6), (0.2, 1e7, 4e7)]:
        r_later("beta_log_lower", [x, a, b], "pbeta(%r, %r, %r, log.p=TRUE)" % (x, a, b), 1e-7)
        r_later("beta_log_upper", [x, a, b], "pbeta(%r, %r, %r, lower.tail=FALSE, log.p=TRUE)" % (x, a, b), 1e-7)
    # Pessimistic error rates: x with P(Beta(e + 1, n - e) > x) = q.
    for e, n, q in [(10.0, 1000.0, 0.05), (0.0, 10.0, 0.25), (0.0, 1000.0, 0.25), (2.5, 17.3, 0.25),
                    (0.4, 3.7, 0.1), (1e6, 5e6, 0.25), (5.0, 20.0, 0.25), (100.0, 1e5, 0.25), (49.5, 50.5, 0.25),
                    (0.0, 1.5, 0.5), (3.0, 1e6, 0.01),
                    # Newton on (1e6 + 1, 4e6) near 0.2: the fraction needs more
                    # than 399 steps, so Paulson's approximation gives the probability.
                    (1e6, 5e6, 0.75)]:
        r_later("beta_pessimistic", [e, n, q], "qbeta(%r, %r, %r, lower.tail=FALSE)" % (q, e + 1, n - e), 1e-9)


# ------------------------------------------------------ noncentral laws
# Poisson mixtures summed in mpmath. Neighbouring central tails differ by
# g_s = a^s e^-a / Gamma(s + 1) (gamma) or E_k (beta), so each tail is built
# by positive additions only: the upper tails upwards from k = 0, the lower
# tails downwards from the top index.
def ncx2_mp(df, lam, x):
    with mp.workdps(40):
        a, b, c = mp.mpf(x) / 2, mp.mpf(df) / 2, mp.mpf(lam) / 2
        q = mp.gammainc(b, a, mp.inf, regularized=True)
        w = mp.exp(-c)
        g = mp.exp(b * mp.log(a) - a - mp.loggamma(b + 1))
        su, k, top = mp.mpf(0), 0, mp.mpf(0)
        weights = []
        kmin = float(c) + 80 * math.sqrt(float(c)) + 300
        while True:
            term = w * q
            su += term
            weights.append(w)
            top = max(top, term)
            if k > kmin and term < mp.mpf(10) ** -60 * su:
                break
            q += g
            g *= a / (b + k + 1)
            k += 1
            w *= c / k
        K = k
        p = mp.gammainc(b + K, 0, a, regularized=True)
        g = mp.exp((b + K - 1) * mp.log(a) - a - mp.loggamma(b + K))  # g_(b+K-1)
        sl = mp.mpf(0)
        for j in range(K, -1, -1):
            sl += weights[j] * p
            if j > 0:
                p += g
                g *= (b + j - 1) / a
        return mp.log(sl), mp.log(su)


def ncf_mp(df1, df2, ncp, x):
    with mp.workdps(40):
        a, b, lam = mp.mpf(df1) / 2, mp.mpf(df2) / 2, mp.mpf(ncp) / 2
        xx = mp.mpf(x)
        y = df1 * xx / (df1 * xx + df2)
        yc = df2 / (df1 * xx + df2)

        def E(k):
            return mp.exp((a + k) * mp.log(y) + b * mp.log(yc) - mp.log(a + k) - mp.log(mp.beta(a + k, b)))

        u = mp.betainc(b, a, 0, yc, regularized=True)  # 1 - I_y(a, b)
        e = E(0)
        w = mp.exp(-lam)
        su, k = mp.mpf(0), 0
        weights = []
        kmin = float(lam) + 80 * math.sqrt(float(lam)) + 300
        while True:
            term = w * u
            su += term
            weights.append(w)
            if k > kmin and term < mp.mpf(10) ** -60 * su:
                break
            u += e
            e *= y * (a + b + k) / (a + k + 1)
            k += 1
            w *= lam / k
        K = k
        p = mp.betainc(a + K, b, 0, y, regularized=True)
        e = E(K - 1)
        sl = mp.mpf(0)
        for j in range(K, -1, -1):
            sl += weights[j] * p
            if j > 0:
                p += e
                e *= (a + j - 1) / (y * (a + b + j - 2)) if j > 1 else 0
        return mp.log(sl), mp.log(su)


def ncx2_log_density_mp(df, lam, x):
    with mp.workdps(40):
        df, lam, x = mp.mpf(df), mp.mpf(lam), mp.mpf(x)
        nu = df / 2 - 1
        return mp.log(mp.besseli(nu, mp.sqrt(lam * x)) / 2) - (x + lam) / 2 + nu / 2 * mp.log(x / lam)


def ncf_log_density_mp(df1, df2, ncp, x):
    with mp.workdps(40):
        a, b, lam, xx = mp.mpf(df1) / 2, mp.mpf(df2) / 2, mp.mpf(ncp) / 2, mp.mpf(x)
        y = df1 * xx / (df1 * xx + df2)
        jac = (mp.mpf(df1) / df2) / (1 + df1 * xx / df2) ** 2
        s = mp.nsum(lambda k: mp.exp(k * mp.log(lam) - lam - mp.loggamma(k + 1)) *
                    mp.exp((a + k - 1) * mp.log(y) + (b - 1) * mp.log(1 - y) - mp.log(mp.beta(a + k, b))), [0, mp.inf])
        return mp.log(s * jac)


def noncentral_rows():
    # (df, ncp, x, tolerance): Poisson-sum paths (ncp <= 500) at 1e-13, the
    # integration (ncp > 500, or where the series cannot start) at 1e-7.
    chi = [(3.0, 5.0, 10.0, 1e-13), (1.0, 3.0, 2.0, 1e-13), (0.5, 10.0, 5.0, 1e-13), (1.5, 40.0, 80.0, 1e-13),
           (10.0, 500.0, 520.0, 1e-13), (10.0, 500.0, 420.0, 1e-13), (4.0, 0.5, 0.3, 1e-13), (20.0, 100.0, 200.0, 1e-13),
           (2.0, 250.0, 100.0, 1e-13),
           # 8.6 deviations into the upper tail the gamma tail at the start
           # index and the correction agree to five digits: the upper tail is
           # summed from its positive terms instead.
           (20.0, 100.0, 300.0, 1e-13),
           (10.0, 500.5, 520.0, 1e-7), (10.0, 1000.0, 1200.0, 1e-7), (10.0, 1000.0, 700.0, 1e-7),
           (1.0, 600.0, 650.0, 1e-7), (400.0, 200.0, 3e4, 1e-7), (1.0, 200.0, 1e4, 1e-7)]
    for df, lam, x, tol in chi:
        lo, up = ncx2_mp(df, lam, x)
        add("ncx2_log_lower", [df, lam, x], lo, tol, "mpmath")
        add("ncx2_log_upper", [df, lam, x], up, tol, "mpmath")
    f = [(5.0, 10.0, 2.0, 3.0, 1e-13), (5.0, 10.0, 500.0, 100.0, 1e-13), (3.0, 20.0, 10.0, 0.5, 1e-13),
         (1.0, 7.0, 30.0, 12.0, 1e-13), (12.0, 4.0, 1.0, 40.0, 1e-13), (0.5, 9.0, 4.0, 2.0, 1e-13),
         (5.0, 10.0, 500.5, 100.0, 1e-7), (5.0, 10.0, 600.0, 20.0, 1e-7), (8.0, 30.0, 800.0, 160.0, 1e-7)]
    for df1, df2, ncp, x, tol in f:
        lo, up = ncf_mp(df1, df2, ncp, x)
        add("ncf_log_lower", [df1, df2, ncp, x], lo, tol, "mpmath")
        add("ncf_log_upper", [df1, df2, ncp, x], up, tol, "mpmath")
    for df, lam, x in [(1.0, 2.0, 3.0), (5.0, 20.0, 18.0), (10.0, 1000.0, 1200.0), (0.7, 3.0, 0.01)]:
        add("ncx2_log_density", [df, lam, x], ncx2_log_density_mp(df, lam, x), 1e-13, "mpmath")
    for df1, df2, ncp, x in [(5.0, 10.0, 2.0, 3.0), (3.0, 40.0, 25.0, 6.0)]:
        add("ncf_log_density", [df1, df2, ncp, x], ncf_log_density_mp(df1, df2, ncp, x), 1e-13, "mpmath")
    # the probability-scale routines without callers
    for df, lam, x in [(3.0, 5.0, 10.0), (10.0, 40.0, 30.0)]:
        lo, up = ncx2_mp(df, lam, x)
        add("noncentral_chisq_cdf", [x, df, lam], mp.exp(lo), 1e-13, "mpmath")
    for df1, df2, ncp, x in [(5.0, 10.0, 2.0, 3.0), (3.0, 20.0, 10.0, 0.5)]:
        lo, up = ncf_mp(df1, df2, ncp, x)
        add("noncentral_f_cdf", [x, df1, df2, ncp], mp.exp(lo), 1e-13, "mpmath")


# Far in the upper tail of the noncentral chi-square: for every df and
# noncentrality of the grid, the points whose upper tails are about e^-25,
# e^-45, ..., e^-690 (10^-300), found by bisection and rounded to five
# digits. The upper tails at 1e-10 relative; for the two nearest points also
# the lower tail, which lies within 10^-10 of 1, relative to its distance
# from 1 (the mixture's lower sum keeps that distance to about 20 digits
# there, not further out).
FAR_DF = [0.5, 2.0, 10.0, 80.0]
FAR_NCP = [1.0, 20.0, 150.0, 500.0]
FAR_LOG_TAILS = [-25, -45, -70, -120, -250, -450, -690]


def ncx2_far_point(df, lam, log_tail):
    def upper(x):
        with mp.workdps(20):
            return float(ncx2_mp(df, lam, x)[1])

    lo = df + lam
    hi = 2 * lo + 10
    while upper(hi) > log_tail:
        lo, hi = hi, 2 * hi
    while hi - lo > 1e-6 * hi:
        mid = (lo + hi) / 2
        if upper(mid) > log_tail:
            lo = mid
        else:
            hi = mid
    return float("%.5g" % ((lo + hi) / 2))


def far_tail_rows():
    for df in FAR_DF:
        for lam in FAR_NCP:
            for i, log_tail in enumerate(FAR_LOG_TAILS):
                x = ncx2_far_point(df, lam, log_tail)
                lo, up = ncx2_mp(df, lam, x)
                add("ncx2_log_upper", [df, lam, x], up, 1e-10, "mpmath")
                if i < 2:
                    add("ncx2_log_near_one", [df, lam, x], lo, 1e-10, "mpmath")
    # The points where the series' difference cancelled worst before.
    for df, lam, x in [(0.6, 188.0, 600.27), (2.0, 150.0, 450.0), (2.0, 150.0, 500.0), (2.0, 150.0, 550.0)]:
        lo, up = ncx2_mp(df, lam, x)
        add("ncx2_log_upper", [df, lam, x], up, 1e-10, "mpmath")
    # The point whose upper tail is 1e-25.
    with mp.workdps(30):
        root = mp.findroot(lambda t: ncx2_mp(2.0, 150.0, t)[1] - mp.log(mp.mpf("1e-25")), mp.mpf(515))
    add("chisq_quantile_upper", [2.0, 150.0, 1e-25], root, 1e-8, "mpmath")
    # Noncentral F where one tail lies within 10^-9 of 1: that tail relative
    # to its distance from 1, and the other tail, at 1e-12.
    for df1, df2, ncp, x in [(5.0, 10.0, 20.0, 1e3), (5.0, 10.0, 20.0, 1e4), (5.0, 40.0, 20.0, 100.0),
                             (5.0, 30.0, 100.0, 1.0), (5.0, 30.0, 100.0, 0.5), (5.0, 10.0, 2.0, 0.001)]:
        lo, up = ncf_mp(df1, df2, ncp, x)
        near, far = (lo, up) if lo > up else (up, lo)
        add("ncf_log_near_one", [df1, df2, ncp, x], near, 1e-12, "mpmath")
        add("ncf_log_lower" if lo < up else "ncf_log_upper", [df1, df2, ncp, x], far, 1e-12, "mpmath")


def bessel_rows():
    # one row per branch of log_bessel_i: series, series at a raised order with
    # the recurrence, Debye at order 36 + frac with the recurrence, Hankel,
    # Debye directly; the other two modes.
    for nu, z in [(0.0, 1.9), (2.5, 1.0), (3.0, 12.0), (3.5, 12.0), (3.0, 13.0), (0.25, 16.0), (3.0, 100.0),
                  (40.0, 50.0), (100.0, 30.0), (20.0, 600.0), (35.0, 400.0)]:
        with mp.workdps(40):
            add("bessel_log", [nu, z], mp.log(mp.besseli(nu, z)), 1e-13, "mpmath")
    for nu, z in [(3.0, 100.0), (1.5, 20.0), (2.0, 5.0)]:
        with mp.workdps(40):
            add("bessel_scaled", [nu, z], mp.besseli(nu, z) * mp.exp(-z), 1e-13, "mpmath")
    for nu, z in [(2.5, 5.0), (0.0, 1.9), (40.0, 50.0)]:
        with mp.workdps(40):
            add("bessel_value", [nu, z], mp.besseli(nu, z), 1e-13, "mpmath")


def quantile_rows():
    # Central quantiles from R; the finder accepts within 2^-26.5 on the
    # logit scale, so 1e-7 relative for df >= 1.
    r_later("chisq_quantile_upper", [1.0, 0.0, 0.05], "qchisq(0.05, 1, lower.tail=FALSE)", 1e-7)
    r_later("chisq_quantile_upper", [7.0, 0.0, 0.9], "qchisq(0.9, 7, lower.tail=FALSE)", 1e-7)
    r_later("chisq_quantile_lower", [1.0, 0.0, 0.95], "qchisq(0.95, 1)", 1e-7)
    r_later("chisq_quantile_lower", [30.0, 0.0, 0.01], "qchisq(0.01, 30)", 1e-7)
    r_later("gamma_quantile_lower", [3.0, 0.5], "qgamma(0.5, 3)", 1e-7)
    r_later("gamma_quantile_lower", [0.5, 0.2], "qgamma(0.2, 0.5)", 1e-7)
    r_later("gamma_quantile_lower", [200.0, 0.999], "qgamma(0.999, 200)", 1e-7)
    r_later("gamma_quantile_upper", [3.0, 0.5], "qgamma(0.5, 3, lower.tail=FALSE)", 1e-7)
    r_later("gamma_quantile_upper", [1e4, 0.3], "qgamma(0.3, 1e4, lower.tail=FALSE)", 1e-9)
    r_later("fdist_quantile_upper", [5.0, 10.0, 0.0, 0.05], "qf(0.05, 5, 10, lower.tail=FALSE)", 1e-7)
    r_later("fdist_quantile_upper", [1.0, 30.0, 0.0, 0.5], "qf(0.5, 1, 30, lower.tail=FALSE)", 1e-7)
    r_later("fdist_quantile_lower", [5.0, 10.0, 0.0, 0.95], "qf(0.95, 5, 10)", 1e-7)
    r_later("fdist_quantile_lower", [3.0, 12.0, 0.0, 0.1], "qf(0.1, 3, 12)", 1e-7)
    # Noncentral quantiles: the root of mpmath's sums (start from scipy).
    from scipy import stats
    with mp.workdps(30):
        for df, lam, q in [(3.0, 5.0, 0.05), (10.0, 20.0, 0.5), (1.0, 8.0, 0.9)]:
            x0 = stats.ncx2.isf(q, df, lam)
            root = mp.findroot(lambda t: ncx2_mp(df, lam, t)[1] - mp.log(q), mp.mpf(x0))
            add("chisq_quantile_upper", [df, lam, q], root, 1e-7, "mpmath")
        for df, lam, p in [(4.0, 10.0, 0.3), (2.0, 50.0, 0.99)]:
            x0 = stats.ncx2.ppf(p, df, lam)
            root = mp.findroot(lambda t: ncx2_mp(df, lam, t)[0] - mp.log(p), mp.mpf(x0))
            add("chisq_quantile_lower", [df, lam, p], root, 1e-7, "mpmath")
        for df1, df2, ncp, q in [(5.0, 10.0, 2.0, 0.05), (3.0, 20.0, 10.0, 0.6)]:
            x0 = stats.ncf.isf(q, df1, df2, ncp)
            root = mp.findroot(lambda t: ncf_mp(df1, df2, ncp, t)[1] - mp.log(q), mp.mpf(x0))
            add("fdist_quantile_upper", [df1, df2, ncp, q], root, 1e-7, "mpmath")
        for df1, df2, ncp, p in [(4.0, 20.0, 10.0, 0.9)]:
            x0 = stats.ncf.ppf(p, df1, df2, ncp)
            root = mp.findroot(lambda t: ncf_mp(df1, df2, ncp, t)[0] - mp.log(p), mp.mpf(x0))
            add("fdist_quantile_lower", [df1, df2, ncp, p], root, 1e-7, "mpmath")


def uncalled_rows():
    from scipy import stats
    for x, d in [(5.5, 4), (3.0, 1), (10.25, 7), (2.0, 2)]:
        with mp.workdps(40):
            v = d * (d - 1) * mp.log(mp.pi) / 4 + mp.fsum(mp.loggamma(mp.mpf(x) - mp.mpf(j) / 2) for j in range(d))
        add("log_multivariate_gamma", [x, d], v, 1e-13, "mpmath")
    for x, a in [(3.0, 2.5), (0.5, 0.3), (40.0, 20.0), (250.0, 2.0)]:
        add("incomplete_gamma_lower", [x, a], mp.gammainc(a, 0, x, regularized=True), 1e-13, "mpmath")
    r_later("incomplete_gamma_lower", [2e9 + 3e4, 2e9], "pgamma(2e9 + 3e4, 2e9)", 1e-13)
    r_later("incomplete_gamma_lower", [2e9 - 5e4, 2e9], "pgamma(2e9 - 5e4, 2e9)", 1e-13)
    for x, a, b in [(0.3, 2.0, 3.0), (0.7, 2.0, 3.0), (0.01, 0.5, 30.0), (0.999, 4.0, 0.8)]:
        add("beta_cdf", [x, a, b], mp.betainc(a, b, 0, x, regularized=True), 1e-13, "mpmath")
    for x, lam in [(1.3, 2.0), (0.4, 1.0), (3.0, 50.0), (0.9, 300.0), (2.5, 0.2)]:
        # inverse Gaussian with mean 1 and shape lam: scipy's invgauss(mu = 1/lam, scale = lam)
        v = stats.invgauss.cdf(x, mu=1.0 / lam, scale=lam)
        add("inverse_gaussian_cdf", [x, lam], v, 1e-13, "scipy")
    for a, b in [(1.0, 0.5), (-0.3, -2.0), (3.0, 2.0), (-3.0, 4.0)]:
        add("normal_interval_probability", [a, b, a - b], mp.ncdf(a) - mp.ncdf(b), 1e-13, "mpmath")
    # a and b within 1e-4: the series in the width c from b (a enters only the test)
    for b, c in [(0.3, 5e-5), (-1.2, 2e-5), (2.0, -3e-5)]:
        with mp.workdps(40):
            v = mp.ncdf(mp.mpf(b) + mp.mpf(c)) - mp.ncdf(b)
        add("normal_interval_probability", [b + c, b, c], v, 1e-12, "mpmath")
    # two-component mixtures: w1, mean1, sd1, w2, mean2, sd2, x
    for w1, m1, s1, w2, m2, s2, x in [(0.3, -1.0, 0.5, 0.7, 2.0, 1.5, 0.4), (2.0, 0.0, 1.0, 1.0, 10.0, 2.0, 25.0),
                                      (1.0, 0.0, 1.0, 1.0, 0.0, 3.0, -12.0)]:
        with mp.workdps(40):
            tw = mp.mpf(w1) + w2
            lo = (w1 * mp.ncdf((x - m1) / mp.mpf(s1)) + w2 * mp.ncdf((x - m2) / mp.mpf(s2))) / tw
            up = (w1 * mp.ncdf((m1 - x) / mp.mpf(s1)) + w2 * mp.ncdf((m2 - x) / mp.mpf(s2))) / tw
            de = (w1 * mp.npdf(x, m1, s1) + w2 * mp.npdf(x, m2, s2)) / tw
        inputs = [w1, m1, s1, w2, m2, s2, x]
        add("mixture_log_lower", inputs, mp.log(lo), 1e-13, "mpmath")
        add("mixture_log_upper", inputs, mp.log(up), 1e-13, "mpmath")
        add("mixture_log_density", inputs, mp.log(de), 1e-13, "mpmath")


def main():
    elementary()
    normal()
    gamma_rows()
    chisq_rows()
    f_rows()
    beta_rows()
    run_r()
    noncentral_rows()
    far_tail_rows()
    bessel_rows()
    quantile_rows()
    uncalled_rows()
    run_r()
    print("# Reference values for prob/: written by tools/prob_reference.py")
    print("# mpmath %s (dps %d), scipy %s, %s, python %s" % (mp.__version__, mp.mp.dps, scipy.__version__,
                                                             r_version(), sys.version.split()[0]))
    print("# value-scale rows: |got - expected| <= tol * |expected|; others: <= tol * max(1, |expected|)")
    print("function,inputs,expected,tolerance,source")
    for r in rows:
        print(",".join(r))


if __name__ == "__main__":
    main()
