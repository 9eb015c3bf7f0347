# Calls a registered routine by its implementation name.
tw_call <- function(routine, ...) {
  .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
}

# Compiles an ape tree into the compiled tree record.
tw_compile <- function(tree) {
  tw_call("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
}

# Runs `setup` in a separate R process, interrupts it one second into
# `long_call` (so the test runner is never hit), then runs `after`. Returns
# the process's non-empty output lines: "interrupted" (or "finished") and
# whatever `after` prints. R marks the interrupt with an empty line on
# stderr, which is dropped.
run_interrupted <- function(setup, long_call, after) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(tarnwick)", setup,
    "system(sprintf('(sleep 1; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    sprintf("r <- tryCatch(%s, interrupt = function(e) 'interrupted')", long_call),
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')",
    after), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))), timeout = 120)
  setdiff(trimws(out), "")
}
