# Result tables can hold thousands of traits: print methods show the first
# `n` rows and say how many more there are and where they are.
print_rows <- function(rows, n, rest = "as.data.frame() has every row") {
  if (is.matrix(rows)) print(utils::head(rows, n)) else print(utils::head(rows, n), row.names = FALSE)
  if (NROW(rows) > n) cat(sprintf("  ... and %d more traits; %s\n", NROW(rows) - n, rest))
}
