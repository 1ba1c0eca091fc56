# Exports the Pima data of R's MASS package (Debian r-cran-mass) with a
# fixed validation column for the program's pruning tests:
# tests/app/data/pima_part.csv, the 200 rows of Pima.tr (part 0, training)
# and then the 332 rows of Pima.te (part 1, validation); the inputs npreg,
# glu, bp, skin, bmi, ped, age and the target type (No, Yes).
#
# Run once from the repository root: Rscript tools/export_pima.R
suppressPackageStartupMessages(library(MASS))
rows <- rbind(cbind(Pima.tr, part = 0L), cbind(Pima.te, part = 1L))
out <- file("tests/app/data/pima_part.csv", "w")
writeLines(paste(names(rows), collapse = ","), out)
for (i in seq_len(nrow(rows))) {
  cells <- vapply(names(rows), function(name) {
    x <- rows[[name]][i]
    if (is.numeric(x)) sprintf("%.15g", x) else as.character(x)
  }, "")
  writeLines(paste(cells, collapse = ","), out)
}
close(out)
