# Runs the test suite against the installed package and ends with one line:
# "N passed, N failed" (", N skipped" when some were). Exit status 1 on failure.
args <- commandArgs(trailingOnly = TRUE)
path <- if (length(args)) args[[1]] else "tests/testthat"
suppressPackageStartupMessages(library(testthat))
# Snapshot tests run here as they do for a developer.
Sys.setenv(NOT_CRAN = "true")
results <- test_dir(path, package = "tarnwick", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE, update_interval = Inf),
                    stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat("\n", line, "\n", sep = "")
quit(status = if (failed > 0) 1 else 0)
