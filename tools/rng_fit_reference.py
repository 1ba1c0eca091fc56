#!/usr/bin/python3
"""Reference distributions for the fit tests of the random library (SciPy).

Writes tests/rng/data/fit_reference.txt:
  Q <label> <critical> <q1> ... <q99>
      the 1%..99% quantiles, which cut the line into 100 equiprobable cells,
      and the chi-square critical value (99 df, alpha 1e-3)
  P <label> <critical> <cells> then per cell: <lo> <hi> <probability>
      cells of whole numbers lo..hi (hi -1: no upper end) with an expected
      count of at least 5 in 100000 draws, and the critical value for
      cells - 1 degrees of freedom.
  K <label> <sqrt-n critical>     Kolmogorov critical value for n = 100000
Run: /usr/bin/python3 tools/rng_fit_reference.py > tests/rng/data/fit_reference.txt
"""
from scipy import stats

N = 100000
ALPHA = 1e-3

continuous = [
    ("gamma_0.5", stats.gamma(0.5)),
    ("gamma_1", stats.gamma(1.0)),
    ("gamma_2.5", stats.gamma(2.5)),
    ("gamma_7", stats.gamma(7.0)),
    ("gamma_0.05", stats.gamma(0.05)),
    ("erlang_3", stats.gamma(3.0)),
    ("beta_0.5_0.7", stats.beta(0.5, 0.7)),
    ("beta_2_3", stats.beta(2.0, 3.0)),
    ("beta_0.5_3", stats.beta(0.5, 3.0)),
    ("beta_4_0.6", stats.beta(4.0, 0.6)),
    ("beta_1_3", stats.beta(1.0, 3.0)),
    ("beta_2.5_1", stats.beta(2.5, 1.0)),
    ("chisq_3", stats.chi2(3.0)),
    ("chisq_0.7", stats.chi2(0.7)),
    ("f_3_7", stats.f(3.0, 7.0)),
    ("f_0.8_5", stats.f(0.8, 5.0)),
    ("t_5", stats.t(5.0)),
    ("t_1.5", stats.t(1.5)),
]

discrete = [
    ("poisson_3", stats.poisson(3.0)),
    ("poisson_5.5", stats.poisson(5.5)),
    ("poisson_20.3", stats.poisson(20.3)),
    ("poisson_84.9", stats.poisson(84.9)),
    ("binomial_20_0.3", stats.binom(20, 0.3)),
    ("binomial_100_0.8", stats.binom(100, 0.8)),
    ("binomial_300_0.5", stats.binom(300, 0.5)),
    ("geometric_0.3", stats.geom(0.3)),
    ("geometric_0.0005", stats.geom(0.0005)),
    ("negbin_0.4_3", stats.nbinom(3, 0.4)),
    ("hyper_50_20_10", stats.hypergeom(50, 20, 10)),
    ("bernoulli_0.3", stats.bernoulli(0.3)),
]


def cells(dist):
    lo = int(dist.ppf(1e-12))
    hi = int(dist.isf(1e-12))
    # Merge neighbouring values until each cell expects at least 5 draws.
    out = []
    start = lo
    acc = 0.0
    for k in range(lo, hi + 1):
        acc += dist.pmf(k)
        if acc * N >= 5.0 and dist.sf(k) * N >= 5.0:
            out.append([start, k, acc])
            start = k + 1
            acc = 0.0
    # The rest, to the upper end.
    tail = dist.sf(start - 1)
    out.append([start, -1, tail])
    # The first cell takes in everything below it.
    out[0][2] = dist.cdf(out[0][1])
    out[0][0] = -1
    return out


def main():
    print("K ks %.17g" % stats.kstwo.isf(ALPHA, N))
    crit99 = stats.chi2.isf(ALPHA, 99)
    for label, dist in continuous:
        qs = [dist.ppf(k / 100.0) for k in range(1, 100)]
        print("Q %s %.17g %s" % (label, crit99, " ".join("%.17g" % q for q in qs)))
    for label, dist in discrete:
        c = cells(dist)
        crit = stats.chi2.isf(ALPHA, len(c) - 1)
        body = " ".join("%d %d %.17g" % (a, b, p) for a, b, p in c)
        print("P %s %.17g %d %s" % (label, crit, len(c), body))


main()
