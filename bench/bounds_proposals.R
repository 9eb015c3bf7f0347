# Benchmark of the common Mk proposal.
#
#   Rscript bench/bounds_proposals.R
#
# 1. Simulation: heterogeneity_mk_simulate_cpp on a 10,000-tip tree, 1000
#    simulations of a three-state all-rates-different model, against
#    ape::rTraitDisc on the same tree and rates. rTraitDisc makes one
#    simulation per call, so it is timed over a few calls and compared per
#    simulation.
# 2. Verified bounds: heterogeneity_mk_loglik_bounds_cpp on 1000 patterns
#    against the double-precision pruning likelihood of the Mk engine,
#    fast_ace_discrete_deviance_cpp, called once per pattern (tip projection
#    on and off), on the same tree and model, at k = 3 and k = 6.
# Times are CPU time (user + system), medians over repeats; everything is
# single-threaded, so CPU time stays meaningful on a shared, loaded machine.
suppressPackageStartupMessages(library(tarnwick))
if (file.exists("/proc/loadavg")) cat("load average at start:", readLines("/proc/loadavg"), "\n\n")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

ard <- function(k) {
  m <- matrix(0L, k, k)
  m[row(m) != col(m)] <- seq_len(k * (k - 1))
  m
}

generator <- function(pattern, rates) {
  Q <- matrix(0, nrow(pattern), ncol(pattern))
  Q[pattern > 0] <- rates[pattern[pattern > 0]]
  diag(Q) <- -rowSums(Q)
  Q
}

set.seed(1)
tree <- ape::rtree(10000)
record <- tw("compile_tree_cpp", tree$edge, tree$edge.length, 10000L)
pattern <- ard(3)
rates <- c(0.3, 0.8, 0.5, 0.2, 0.6, 0.4)
ws <- tw("heterogeneity_mk_prepare_cpp", record, pattern, rates)

n_sim <- 1000L
ours <- cpu_median(function() tw("heterogeneity_mk_simulate_cpp", ws, n_sim), 5) / n_sim
Q <- generator(pattern, rates)
ape_calls <- 5
theirs <- cpu_median(function() ape::rTraitDisc(tree, model = Q, k = 3, root.value = 1), ape_calls)
sim_table <- data.frame(
  routine = c("heterogeneity_mk_simulate_cpp", "ape::rTraitDisc"),
  tips = 10000, states = 3,
  simulations_timed = c(n_sim, 1),
  ms_per_simulation = c(ours, theirs) * 1000,
  ratio = c(1, theirs / ours))
cat("== Simulation, per simulation (median CPU time)\n")
print(sim_table, row.names = FALSE, digits = 4)

cat("\n== Verified bounds against the double pruning likelihood, per pattern\n")
rows <- list()
for (k in c(3L, 6L)) {
  set.seed(k)
  n <- 1000
  # The Mk engine takes its edges in postorder.
  t_small <- ape::reorder.phylo(ape::rtree(n), "postorder")
  rec <- tw("compile_tree_cpp", t_small$edge, t_small$edge.length, as.integer(n))
  pat <- ard(k)
  r <- rexp(k * (k - 1), 2)
  w <- tw("heterogeneity_mk_prepare_cpp", rec, pat, r)
  patterns <- tw("heterogeneity_mk_simulate_cpp", w, 1000L)
  m <- ncol(patterns)
  bounds <- cpu_median(function() tw("heterogeneity_mk_loglik_bounds_cpp", w, rec, patterns), 5) / m
  per_pattern <- function(projection) {
    cpu_median(function() {
      for (j in seq_len(m)) {
        tw("fast_ace_discrete_deviance_cpp", t_small$edge, t_small$edge.length, patterns[, j],
           pat, r, projection)
      }
    }, 3) / m
  }
  plain <- per_pattern(FALSE)
  projected <- per_pattern(TRUE)
  # The bounds enclose the same log-likelihood up to the table's rounding;
  # the engine's likelihood leaves out the uniform root prior 1 / k.
  b <- tw("heterogeneity_mk_loglik_bounds_cpp", w, rec, patterns[, 1:3])
  d <- vapply(1:3, function(j) {
    -0.5 * as.numeric(tw("fast_ace_discrete_deviance_cpp", t_small$edge, t_small$edge.length,
                         patterns[, j], pat, r, FALSE)) - log(k)
  }, 0)
  rows[[length(rows) + 1]] <- data.frame(
    states = k, tips = n, patterns = m,
    bounds_us = bounds * 1e6, deviance_us = plain * 1e6, deviance_projected_us = projected * 1e6,
    ratio_to_faster = bounds / min(plain, projected),
    median_width = median(b[, 2] - b[, 1]),
    max_gap_to_double = max(pmax(b[, 1] - d, d - b[, 2], 0)))
}
print(do.call(rbind, rows), row.names = FALSE, digits = 4)
