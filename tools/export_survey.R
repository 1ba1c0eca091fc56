# Exports the `survey` data set of R's MASS package (Debian r-cran-mass) to
# examples/survey.csv, and writes the reference the instance tests compare
# with: per column its distinct values in C-locale order, its missing count,
# and for numeric columns min, max, mean and sample standard deviation. For
# the result-table tests it also writes the rows whose Sex is present (the
# rows a model with target Sex uses), one line each, missing values as NA.
#
# Run once from the repository root: Rscript tools/export_survey.R
suppressPackageStartupMessages(library(MASS))
data(survey)
write.csv(survey, "examples/survey.csv", row.names = FALSE, na = "", quote = TRUE)

out <- file("tests/app/data/survey_reference.csv", "w")
writeLines(sprintf("# R %s, MASS %s", paste(R.version$major, R.version$minor, sep = "."),
                   as.character(packageVersion("MASS"))), out)
writeLines("column,kind,missing,value", out)
for (name in names(survey)) {
  x <- survey[[name]]
  missing <- sum(is.na(x))
  if (is.numeric(x)) {
    v <- x[!is.na(x)]
    for (stat in c("min", "max", "mean", "sd")) {
      value <- switch(stat, min = min(v), max = max(v), mean = mean(v), sd = sd(v))
      writeLines(sprintf("%s,%s,%d,%.17g", name, stat, missing, value), out)
    }
  } else {
    levels <- sort(unique(as.character(x[!is.na(x)])), method = "radix")
    for (level in levels) {
      writeLines(sprintf("%s,level,%d,%s", name, missing, level), out)
    }
  }
}
close(out)

# The rows a model with target Sex uses: their count, then every row.
used <- survey[!is.na(survey$Sex), ]
out <- file("tests/tables/data/survey_sex_rows.csv", "w")
writeLines(sprintf("# R %s, MASS %s", paste(R.version$major, R.version$minor, sep = "."),
                   as.character(packageVersion("MASS"))), out)
writeLines(sprintf("# rows read %d, rows with Sex present %d", nrow(survey), nrow(used)), out)
writeLines(paste(names(survey), collapse = ","), out)
for (i in seq_len(nrow(used))) {
  cells <- vapply(names(survey), function(name) {
    x <- used[[name]][i]
    if (is.na(x)) "NA" else if (is.numeric(x)) sprintf("%.17g", x) else as.character(x)
  }, "")
  writeLines(paste(cells, collapse = ","), out)
}
close(out)
