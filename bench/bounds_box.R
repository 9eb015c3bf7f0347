# Rate-box bound: boxes of decreasing radius around a three-state rate vector
# on a 100-tip tree with a 2000-column bank. Per-box time (medians of the
# elapsed and of the CPU time, which a loaded machine inflates less) and
# width of the p-value bound with interval pruning alone (correlation 0) and
# with the shared-generator Taylor refinement (correlation 2). The first
# call on the workspace, which builds its pattern caches, is not timed.
suppressPackageStartupMessages({
  library(tarnwick)
  library(ape)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
call <- tw

set.seed(1)
tree <- rtree(100)
tree$edge.length <- tree$edge.length / 5 + 0.01
rec <- call("compile_tree_cpp", tree$edge, tree$edge.length, 100L)
rates <- c(0.30, 0.20, 0.40, 0.25, 0.35, 0.30)
index <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
q <- matrix(0, 3, 3)
q[index > 0] <- rates[index[index > 0]]
diag(q) <- -rowSums(q)
sim <- function() as.integer(rTraitDisc(tree, model = q, k = 3, states = 1:3, root.value = sample(3, 1)))
bank <- vapply(seq_len(2000), function(i) sim(), integer(100))
tail <- c(TRUE, runif(1999) < 0.3)

# Proposal log-densities: the bank's log-likelihood bounds at the centre.
ws0 <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, cbind(rep(0, 2000), 0), tail, FALSE)
proposal <- call("heterogeneity_nuisance_box_cpp", ws0, rates, rates, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
ws <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, unclass(proposal), tail, FALSE)

time_box <- function(lower, upper, correlation, reps = 7) {
  run <- function() call("heterogeneity_nuisance_box_cpp", ws, lower, upper, 0, FALSE, 12L, TRUE, correlation)
  r <- run()
  t <- timed(run, reps)
  c(ms = 1000 * t[["elapsed"]], cpu_ms = 1000 * t[["cpu"]], width = r$upper - r$lower)
}

cat(sprintf("load average at start: %s\n", load_avg()))
rows <- lapply(c(0.10, 0.05, 0.02, 0.01), function(radius) {
  lower <- rates * (1 - radius)
  upper <- rates * (1 + radius)
  a <- time_box(lower, upper, 0L)
  b <- time_box(lower, upper, 2L)
  data.frame(radius = radius, ms_c0 = a[["ms"]], cpu_c0 = a[["cpu_ms"]], width_c0 = a[["width"]],
             ms_c2 = b[["ms"]], cpu_c2 = b[["cpu_ms"]], width_c2 = b[["width"]],
             narrowing = a[["width"]] / b[["width"]])
})
cat(sprintf("load average at end: %s\n", load_avg()))
cat(sprintf("unique patterns: %d\n", call("heterogeneity_nuisance_box_cpp", ws, rates, rates, 0, FALSE, 12L, TRUE, 0L)$n_unique_patterns))
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
