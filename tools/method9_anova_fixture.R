# Writes tests/prune/data/method9_anova.txt: a small data set with an
# interval target fitted by rpart's cost-complexity procedure ("anova"),
# and what the method-9 pruning test of an interval target compares with:
# the fitted tree (per node its rpart number, weight, sum of y and sum of
# y squared over its rows), the cost-complexity table, and for a cp
# between each two adjacent CP values the leaves of prune(fit, cp).
#
#   Rscript tools/method9_anova_fixture.R > tests/prune/data/method9_anova.txt
#
# Needs Debian's r-base-core and r-cran-rpart. The seed is the first from 1
# whose table has six rows at least and removes exactly one split per row
# with strictly falling CP, so that every step of the sequence is the
# collapse of one twig.
suppressPackageStartupMessages(library(rpart))

make_data <- function(seed) {
  set.seed(seed)
  n <- 600
  x1 <- runif(n)
  x2 <- runif(n)
  x3 <- runif(n)
  y <- 0.8 * (x1 > 0.5) - 0.5 * (x2 > 0.3) + 0.6 * (x3 < 0.4) * (x1 > 0.2) + rnorm(n)
  data.frame(y = y - mean(y), x1, x2, x3)
}

fit_of <- function(d) {
  rpart(y ~ ., data = d, method = "anova",
        control = rpart.control(cp = 0, xval = 0, maxdepth = 3, minbucket = 15,
                                maxsurrogate = 0, maxcompete = 0))
}

one_split_per_row <- function(fit) {
  t <- fit$cptable
  nrow(t) >= 6 && all(diff(t[, "nsplit"]) == 1) && all(diff(t[, "CP"]) < 0)
}

seed <- NA
for (s in 1:2000) {
  d <- make_data(s)
  fit <- fit_of(d)
  if (one_split_per_row(fit)) {
    seed <- s
    break
  }
}
stopifnot(!is.na(seed))

line <- function(...) cat(paste(...), "\n", sep = "")
num <- function(x) sprintf("%.17g", x)

leaf_ids <- function(f) {
  fr <- f$frame
  sort(as.integer(rownames(fr)[fr$var == "<leaf>"]))
}

# Each row's leaf number; a node holds the rows of the leaves below it.
fr <- fit$frame
ids <- as.integer(rownames(fr))
row_leaf <- ids[fit$where]
below <- function(leaf, node) {
  while (leaf > node) leaf <- leaf %/% 2
  leaf == node
}
line("# rpart", as.character(packageVersion("rpart")), "seed", seed)
for (id in ids) {
  inside <- vapply(row_leaf, below, logical(1), node = id)
  y <- d$y[inside]
  line("node", id, length(y), num(sum(y)), num(sum(y^2)))
}
t <- fit$cptable
for (i in seq_len(nrow(t))) {
  line("cp", num(t[i, "CP"]), t[i, "nsplit"], num(t[i, "rel error"]))
}
for (i in seq_len(nrow(t) - 1)) {
  cp <- (t[i, "CP"] + t[i + 1, "CP"]) / 2
  line("prune", num(cp), paste(leaf_ids(prune(fit, cp = cp)), collapse = " "))
}
line("rootdev", num(fr$dev[1]))
