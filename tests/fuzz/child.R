# Runs one batch of fuzz cases in this process and appends one line per case
# to the results file: a "begin" line before the call (so that the parent can
# name the case that took the process down) and the outcome after it.
#
# Usage: Rscript child.R <fuzz dir> <batch.rds> <results.tsv>
args <- commandArgs(trailingOnly = TRUE)
dir <- args[[1]]
cases <- readRDS(args[[2]])
results <- args[[3]]
suppressPackageStartupMessages(library(tarnwick))
source(file.path(dir, "fixtures.R"))
source(file.path(dir, "mutations.R"))
source(file.path(dir, "classify.R"))
fuzz_install_probes()
fx <- fuzz_fixture_env()

interrupt_after <- as.numeric(Sys.getenv("FUZZ_INTERRUPT_SECONDS", "Inf"))
out <- file(results, open = "a")
clean <- function(s) gsub("[\t\r\n]+", " ", s)
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  writeLines(paste(cs$id, "begin", sep = "\t"), out)
  flush(out)
  cat(sprintf("@@fuzz %d\n", cs$id), file = stderr())
  args <- fuzz_routines[[cs$routine]](fx)
  if (!is.na(cs$mutation)) {
    muts <- fuzz_mutations(cs$arg, args[[cs$arg]], fx)
    args[cs$arg] <- list(muts[[cs$mutation]])
  }
  assign(".fuzz_evaluated", FALSE, envir = globalenv())
  warnings <- character()
  t0 <- proc.time()[["elapsed"]]
  message <- ""
  outcome <- withCallingHandlers(
    tryCatch({
      setTimeLimit(elapsed = interrupt_after, transient = TRUE)
      do.call(.Call, c(list(paste0("_tarnwick_", cs$routine)), unname(args), PACKAGE = "tarnwick"),
              quote = TRUE)
      "ok"
    }, error = function(e) {
      message <<- conditionMessage(e)
      if (grepl("reached elapsed time limit", message, fixed = TRUE)) "long" else "error"
    }, interrupt = function(e) {
      # The routine polled for interrupts and unwound: long work, cleanly stopped.
      setTimeLimit(elapsed = Inf)
      "long"
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  setTimeLimit(elapsed = Inf)
  rm(args)
  # Finalizers of the case's handles run now, so that a fault in one is
  # charged to this case.
  invisible(gc(verbose = FALSE, full = FALSE))
  elapsed <- proc.time()[["elapsed"]] - t0
  outcome <- fuzz_classify(outcome, c(message, warnings), cs$arg, get(".fuzz_evaluated", globalenv()))
  writeLines(paste(cs$id, outcome, sprintf("%.3f", elapsed), clean(paste(c(message, warnings), collapse = " | ")),
                   sep = "\t"), out)
  flush(out)
}
close(out)
