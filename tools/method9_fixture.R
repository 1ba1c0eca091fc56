# Writes tests/prune/data/method9_rpart.txt: a small two-class data set fitted
# by rpart's cost-complexity procedure, and what the method-9 pruning test
# compares with: the fitted tree (per node its rpart number and class
# counts), the cost-complexity table, and for a cp between each two adjacent
# CP values the leaves of prune(fit, cp).
#
#   Rscript tools/method9_fixture.R > tests/prune/data/method9_rpart.txt
#
# Needs Debian's r-base-core and r-cran-rpart. The seed is the first from 1
# whose table has six rows at least and removes exactly one split per row with strictly falling CP,
# so that every step of the sequence is the collapse of one twig.
suppressPackageStartupMessages(library(rpart))

make_data <- function(seed) {
  set.seed(seed)
  n <- 600
  x1 <- runif(n)
  x2 <- runif(n)
  x3 <- runif(n)
  p <- 0.1 + 0.3 * (x1 > 0.5) + 0.2 * (x2 > 0.3) + 0.25 * (x3 < 0.4) * (x1 > 0.2)
  y <- factor(ifelse(runif(n) < p, "b", "a"), levels = c("a", "b"))
  data.frame(y, x1, x2, x3)
}

fit_of <- function(d) {
  rpart(y ~ ., data = d, method = "class",
        control = rpart.control(cp = 0, xval = 0, maxdepth = 3, minbucket = 15,
                                maxsurrogate = 0, maxcompete = 0))
}

one_split_per_row <- function(fit) {
  t <- fit$cptable
  nrow(t) >= 6 && all(diff(t[, "nsplit"]) == 1) && all(diff(t[, "CP"]) < 0)
}

seed <- NA
for (s in 1:2000) {
  fit <- fit_of(make_data(s))
  if (one_split_per_row(fit)) {
    seed <- s
    break
  }
}
stopifnot(!is.na(seed))

# One line of the fixture: the fields separated by single blanks.
line <- function(...) cat(paste(...), "\n", sep = "")

leaf_ids <- function(f) {
  fr <- f$frame
  sort(as.integer(rownames(fr)[fr$var == "<leaf>"]))
}

fr <- fit$frame
counts <- fr$yval2[, 2:3, drop = FALSE]
line("# rpart", as.character(packageVersion("rpart")), "seed", seed)
for (i in seq_len(nrow(fr))) {
  line("node", rownames(fr)[i], sprintf("%.17g", counts[i, 1]), sprintf("%.17g", counts[i, 2]))
}
t <- fit$cptable
for (i in seq_len(nrow(t))) {
  line("cp", sprintf("%.17g", t[i, "CP"]), t[i, "nsplit"], sprintf("%.17g", t[i, "rel error"]))
}
for (i in seq_len(nrow(t) - 1)) {
  cp <- (t[i, "CP"] + t[i + 1, "CP"]) / 2
  line("prune", sprintf("%.17g", cp), paste(leaf_ids(prune(fit, cp = cp)), collapse = " "))
}
