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
source(file.path(dir, "exported.R"))
fuzz_install_probes()
fx <- fuzz_exported_fixture(fuzz_fixture_env())

interrupt_after <- as.numeric(Sys.getenv("FUZZ_INTERRUPT_SECONDS", "Inf"))
out <- file(results, open = "a")
clean <- function(s) gsub("[\t\r\n]+", " ", s)
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  writeLines(paste(cs$id, "begin", sep = "\t"), out)
  flush(out)
  cat(sprintf("@@fuzz %d\n", cs$id), file = stderr())
  exported <- identical(cs$kind, "exported")
  args <- if (exported) fuzz_exported[[cs$routine]](fx) else fuzz_routines[[cs$routine]](fx)
  if (!is.na(cs$mutation)) {
    muts <- fuzz_mutations(cs$arg, args[[cs$arg]], fx)
    args[cs$arg] <- list(muts[[cs$mutation]])
  }
  assign(".fuzz_evaluated", FALSE, envir = globalenv())
  warnings <- character()
  # Conditions an exported function lets through with a call attached come
  # from R or another package, not from the package's own messages.
  foreign <- FALSE
  t0 <- proc.time()[["elapsed"]]
  message <- ""
  outcome <- withCallingHandlers(
    tryCatch({
      setTimeLimit(elapsed = interrupt_after, transient = TRUE)
      if (exported) {
        res <- do.call(getExportedValue("tarnwick", fuzz_exported_function(cs$routine)), args, quote = TRUE)
        # What the user does next with a result: print it and take its table.
        if (is.object(res)) {
          invisible(utils::capture.output(print(res)))
          if (is.function(getS3method("as.data.frame", class(res)[1], optional = TRUE))) {
            invisible(as.data.frame(res))
          }
        }
      } else {
        do.call(.Call, c(list(paste0("_tarnwick_", cs$routine)), unname(args), PACKAGE = "tarnwick"),
                quote = TRUE)
      }
      "ok"
    }, error = function(e) {
      foreign <<- exported && !is.null(conditionCall(e))
      message <<- conditionMessage(e)
      if (grepl("reached elapsed time limit", message, fixed = TRUE)) "long" else "error"
    }, interrupt = function(e) {
      # The routine polled for interrupts and unwound: long work, cleanly stopped.
      setTimeLimit(elapsed = Inf)
      "long"
    }),
    warning = function(w) {
      foreign <<- foreign || exported && !is.null(conditionCall(w))
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    # The package's notes about dropped species are part of a normal call.
    message = function(m) invokeRestart("muffleMessage"))
  setTimeLimit(elapsed = Inf)
  rm(args)
  if (exists("res", inherits = FALSE)) rm(res)
  # Finalizers of the case's handles run now, so that a fault in one is
  # charged to this case.
  invisible(gc(verbose = FALSE, full = FALSE))
  elapsed <- proc.time()[["elapsed"]] - t0
  outcome <- fuzz_classify(outcome, c(message, warnings), cs$arg, get(".fuzz_evaluated", globalenv()),
                           exported, foreign)
  writeLines(paste(cs$id, outcome, sprintf("%.3f", elapsed), clean(paste(c(message, warnings), collapse = " | ")),
                   sep = "\t"), out)
  flush(out)
}
close(out)
