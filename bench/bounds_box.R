# Rate-box bound: boxes of decreasing radius around a three-state rate vector
# on a 100-tip tree with a 2000-column bank. Per-box time (median) and width
# of the p-value bound with interval pruning alone (correlation 0) and with
# the shared-generator Taylor refinement (correlation 2).
suppressPackageStartupMessages({
  library(tarnwick)
  library(ape)
})
call <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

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

time_box <- function(lower, upper, correlation, reps = 3, workspace = ws) {
  secs <- numeric(reps)
  for (i in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    r <- call("heterogeneity_nuisance_box_cpp", workspace, lower, upper, 0, FALSE, 12L, TRUE, correlation)
    secs[i] <- proc.time()[["elapsed"]] - t0
  }
  c(ms = 1000 * median(secs), width = r$upper - r$lower)
}

rows <- lapply(c(0.10, 0.05, 0.02, 0.01), function(radius) {
  lower <- rates * (1 - radius)
  upper <- rates * (1 + radius)
  a <- time_box(lower, upper, 0L)
  b <- time_box(lower, upper, 2L)
  data.frame(radius = radius, ms_c0 = a[["ms"]], width_c0 = a[["width"]],
             ms_c2 = b[["ms"]], width_c2 = b[["width"]], narrowing = a[["width"]] / b[["width"]])
})
cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
cat(sprintf("unique patterns: %d\n", call("heterogeneity_nuisance_box_cpp", ws, rates, rates, 0, FALSE, 12L, TRUE, 0L)$n_unique_patterns))
print(do.call(rbind, rows), digits = 4, row.names = FALSE)

# Fast, wide pair: the same tree with a bank of 80 columns simulated under a
# generator whose exchange between states 1 and 2 is fast (n_tip x patterns
# stays under the transient refinement's 8192). Boxes of decreasing radius
# in the fast pair, the slow rates +-20%. Per-box time (median) and width
# with interval pruning alone (correlation 0), the Taylor refinement
# (correlation 2) and the transient refinement (correlation 4).
fast_pair_section <- function() {
  centre <- c(4, 0.05, 5, 0.06, 0.04, 0.05)  # q12, q13, q21, q23, q31, q32
  qf <- matrix(0, 3, 3)
  qf[index > 0] <- centre[index[index > 0]]
  diag(qf) <- -rowSums(qf)
  set.seed(2)
  fast_bank <- vapply(seq_len(80), function(i) {
    as.integer(rTraitDisc(tree, model = qf, k = 3, states = 1:3, root.value = sample(3, 1)))
  }, integer(100))
  fast_tail <- c(TRUE, runif(79) < 0.3)
  w0 <- call("heterogeneity_nuisance_prepare_cpp", rec, fast_bank, index, cbind(rep(0, 80), 0), fast_tail, FALSE)
  prop <- call("heterogeneity_nuisance_box_cpp", w0, centre, centre, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
  fw <- call("heterogeneity_nuisance_prepare_cpp", rec, fast_bank, index, unclass(prop), fast_tail, FALSE)
  fast <- c(1, 3)
  rows <- lapply(c(0.20, 0.05, 0.02, 0.01), function(radius) {
    lower <- centre * 0.8
    upper <- centre * 1.2
    lower[fast] <- centre[fast] * (1 - radius)
    upper[fast] <- centre[fast] * (1 + radius)
    a <- time_box(lower, upper, 0L, workspace = fw)
    b <- time_box(lower, upper, 2L, workspace = fw)
    d <- time_box(lower, upper, 4L, workspace = fw)
    data.frame(radius = radius, ms_c0 = a[["ms"]], width_c0 = a[["width"]], ms_c2 = b[["ms"]],
               width_c2 = b[["width"]], ms_c4 = d[["ms"]], width_c4 = d[["width"]],
               narrowing = a[["width"]] / d[["width"]])
  })
  cat(sprintf("fast pair: unique patterns %d\n", call("heterogeneity_nuisance_box_cpp", fw, centre, centre, 0, FALSE, 12L, TRUE, 0L)$n_unique_patterns))
  print(do.call(rbind, rows), digits = 4, row.names = FALSE)
}
fast_pair_section()
