# Exports the `birthwt` data set of R's MASS package (Debian r-cran-mass) to
# tests/app/data/odd_names.csv under column names that are no plain words,
# for the tests of the outline's and the rules' quoting: a comma
# ("visits, last yr": ftv), an operator ("lwt < 120": lwt), quotes
# ("mother's "age"": age), a blank at the end ("race ": race), a word of the
# texts ("THEN": smoke), and a level that holds a line break ("history":
# whether ptl is above 0). Some cells are left empty, as missing values.
#
# Run once from the repository root: Rscript tools/odd_names_fixture.R
suppressPackageStartupMessages(library(MASS))
data(birthwt)
d <- birthwt
out <- data.frame(
  low = d$low,
  ftv = d$ftv,
  lwt = d$lwt,
  age = d$age,
  race = c("white", "black", "other")[d$race],
  smoke = ifelse(d$smoke == 1, "yes", "no"),
  history = ifelse(d$ptl > 0, "one or\nmore", "none"),
  stringsAsFactors = FALSE
)
# Every 17th row without its visits, every 23rd without its race.
out$ftv[seq(5, nrow(out), by = 17)] <- NA
out$race[seq(7, nrow(out), by = 23)] <- NA
names(out) <- c("low", "visits, last yr", "lwt < 120", "mother's \"age\"", "race ", "THEN", "history")
write.csv(out, "tests/app/data/odd_names.csv", row.names = FALSE, na = "", quote = TRUE)
