# Writes tests/prune/data/beta_quantiles.txt: the upper-tail quantiles of
# the beta distribution that pessimistic pruning takes as a leaf's error
# rate, U = qbeta(CF, e + 1, n - e, lower.tail = FALSE) for a leaf of weight
# n with e misclassified and a confidence factor CF, over a table of
# (e, n, CF) with fractional weights, from all-correct leaves to leaves with
# under 0.1 of correct weight, and CF from 0.05 to 1.
#
#   Rscript tools/beta_quantile_fixture.R > tests/prune/data/beta_quantiles.txt
#
# Needs Debian's r-base-core. One line per case: e n CF U accurate, U to
# 17 significant digits; accurate is 0 where qbeta warns that its result
# is not accurate (only leaves with almost all their weight misclassified,
# U within 1e-12 of 1).
line <- function(...) cat(paste(...), "\n", sep = "")
fmt <- function(x) sprintf("%.17g", x)

cases <- list()
add <- function(e, n) cases[[length(cases) + 1]] <<- c(e, n)
for (n in c(1, 2.5, 6, 9, 16, 37.25, 100, 1234.5, 1e5)) {
  for (share in c(0, 0.001, 0.1, 0.37, 0.5, 0.9)) add(share * n, n)
}
# Fractional counts as weighted rows give them.
add(1, 16)
add(0.75, 3.5)
add(2.25, 2.5)
add(12.3, 19.7)
# Almost all the weight misclassified: n - e from 0.5 down to 1e-6.
for (gap in c(0.5, 0.2, 0.1, 0.05, 0.01, 1e-3, 1e-6)) {
  add(3 - gap, 3)
  add(250 - gap, 250)
}

# The quantile and whether qbeta vouches for it.
quantile_of <- function(cf, e, n) {
  accurate <- 1
  u <- withCallingHandlers(qbeta(cf, e + 1, n - e, lower.tail = FALSE),
                           warning = function(w) {
                             accurate <<- 0
                             invokeRestart("muffleWarning")
                           })
  c(u, accurate)
}

line("# e n cf upper_quantile accurate")
for (cf in c(0.05, 0.1, 0.25, 0.5, 0.75, 0.95, 1)) {
  for (c in cases) {
    e <- c[1]
    n <- c[2]
    q <- quantile_of(cf, e, n)
    line(fmt(e), fmt(n), fmt(cf), fmt(q[1]), q[2])
  }
}
