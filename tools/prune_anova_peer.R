# Writes the peer fixture of the end-to-end test of a pruned interval tree:
# tests/prune/data/anova_steps.csv, a noisy step function of three integer
# inputs, and tests/prune/data/anova_steps.txt, what rpart makes of it with
# method "anova" and cost-complexity pruning: the root's deviance, the
# cost-complexity table, and for a cp between each two adjacent CP values
# the leaves of prune(fit, cp), each with its row count and mean.
#
#   Rscript tools/prune_anova_peer.R tests/prune/data
#
# Needs Debian's r-base-core and r-cran-rpart. The engine grows the same
# tree when every value has a bin of its own, both keep 10 rows a leaf at
# least and stop at depth 4, and every node has a single best split: the
# script grows the tree again by exhaustive search and keeps the first seed
# whose best split at every node beats the second by a relative 1e-6 and
# whose leaves are rpart's, and whose table removes exactly one split per
# row with strictly falling CP (every step of the sequence is the collapse
# of one twig).
suppressPackageStartupMessages(library(rpart))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "tests/prune/data"

kRows <- 300
kTop <- 15
kDepth <- 4
kBucket <- 10

make_data <- function(seed) {
  set.seed(seed)
  x1 <- sample(0:kTop, kRows, replace = TRUE)
  x2 <- sample(0:kTop, kRows, replace = TRUE)
  x3 <- sample(0:kTop, kRows, replace = TRUE)
  step <- 12 * (x1 >= 8) + 8 * (x2 >= 5) * (x1 < 8) + 4 * (x3 >= 11)
  y <- step + round(rnorm(kRows, sd = 6))
  data.frame(x1, x2, x3, y)
}

fit_of <- function(d) {
  rpart(y ~ x1 + x2 + x3, data = d, method = "anova",
        control = rpart.control(cp = 0, xval = 0, maxdepth = kDepth, minbucket = kBucket,
                                minsplit = 2 * kBucket, maxsurrogate = 0, maxcompete = 0,
                                usesurrogate = 0))
}

ss <- function(y) sum((y - mean(y))^2)

# The leaves (row sets) of an exhaustive depth-first growth, or NULL when
# some node's best split is not clearly the only one.
grow <- function(d, rows, depth) {
  y <- d$y[rows]
  if (depth >= kDepth || length(rows) < 2 * kBucket || ss(y) == 0) return(list(rows))
  gains <- c()
  best <- NULL
  for (v in c("x1", "x2", "x3")) {
    x <- d[[v]][rows]
    for (cut in sort(unique(x))[-1]) {
      left <- x < cut
      if (sum(left) < kBucket || sum(!left) < kBucket) next
      gain <- ss(y) - ss(y[left]) - ss(y[!left])
      gains <- c(gains, gain)
      if (is.null(best) || gain > best$gain) best <- list(gain = gain, left = rows[left], right = rows[!left])
    }
  }
  if (is.null(best) || best$gain <= 0) return(list(rows))
  second <- sort(gains, decreasing = TRUE)[2]
  if (!is.na(second) && second > best$gain * (1 - 1e-6)) return(NULL)
  l <- grow(d, best$left, depth + 1)
  r <- grow(d, best$right, depth + 1)
  if (is.null(l) || is.null(r)) return(NULL)
  c(l, r)
}

same_leaves <- function(fit, leaves) {
  groups <- split(seq_along(fit$where), fit$where)
  key <- function(g) paste(sort(g), collapse = ",")
  setequal(vapply(groups, key, ""), vapply(leaves, key, ""))
}

one_split_per_row <- function(fit) {
  t <- fit$cptable
  nrow(t) >= 5 && all(diff(t[, "nsplit"]) == 1) && all(diff(t[, "CP"]) < 0)
}

seed <- NA
for (s in 1:5000) {
  d <- make_data(s)
  fit <- fit_of(d)
  leaves <- grow(d, seq_len(nrow(d)), 0)
  if (!is.null(leaves) && same_leaves(fit, leaves) && one_split_per_row(fit)) {
    seed <- s
    break
  }
}
stopifnot(!is.na(seed))

num <- function(x) sprintf("%.17g", x)
csv <- file.path(out_dir, "anova_steps.csv")
write.table(cbind(d, w = 1L), csv, sep = ",", row.names = FALSE, col.names = TRUE, quote = FALSE)

txt <- file(file.path(out_dir, "anova_steps.txt"), "w")
line <- function(...) cat(paste(...), "\n", sep = "", file = txt)
line("# rpart", as.character(packageVersion("rpart")), "R", paste(R.version$major, R.version$minor, sep = "."),
     "seed", seed, "- Rscript tools/prune_anova_peer.R")
line("# grow: inputs 0 to top, one bin each; depth limit; least rows a leaf")
line("grow", kTop, kDepth, kBucket)
line("root_deviance", num(fit$frame$dev[1]))
t <- fit$cptable
for (i in seq_len(nrow(t))) {
  line("cp", num(t[i, "CP"]), t[i, "nsplit"], num(t[i, "rel error"]))
}
# For each cp between two CP values: the pruned tree's leaves, each as its
# row count and mean (yval), in rpart's node order.
for (i in seq_len(nrow(t) - 1)) {
  cp <- (t[i, "CP"] + t[i + 1, "CP"]) / 2
  fr <- prune(fit, cp = cp)$frame
  leaf <- fr$var == "<leaf>"
  line("prune", num(cp), sum(leaf), paste(fr$n[leaf], vapply(fr$yval[leaf], num, ""), collapse = " "))
}
close(txt)
