# Benchmark of the delta sampler and its chain diagnostics.
#
#   Rscript bench/delta.R
#
# 1. delta_mcmc_cpp, 10^6 iterations per chain, on 100 and 100,000 nodes:
#    the chain costs O(1) per iteration, so the two times should differ only
#    by the entropy step (timed alone with delta_entropy_cpp). Baseline: the
#    same sampler written in plain R, timed on 10^4 iterations and compared
#    per iteration.
# 2. delta_diagnostics_cpp on 2 x 10^5 draws (2 chains of 10^5) against
#    posterior's rhat, ess_bulk, ess_tail and rhat_basic for alpha, beta and
#    delta on the same draws (the subset of the 37 elements posterior offers).
# Times are medians of the repeats, in seconds: elapsed, and CPU (user +
# system) in brackets, which is steadier on a shared machine.
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
source(file.path("tests", "testthat", "helper-delta.R"))

# Median elapsed time; its CPU time is kept in the attribute "cpu".
median_time <- function(expr_fn, reps) {
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(expr_fn())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, numeric(2))
  structure(median(t[1, ]), cpu = median(t[2, ]))
}
cpu <- function(t) attr(t, "cpu")

sim <- 1e6L
rows <- list()
for (n_nodes in c(100L, 100000L)) {
  probs <- delta_probs(n_nodes, 3, seed = n_nodes)
  set.seed(1)
  t_entropy <- median_time(function() tw("delta_entropy_cpp", probs, 2L), 5)
  t_mcmc <- median_time(function() tw("delta_mcmc_cpp", probs, 0.1, 0.5, sim, 10L, 1000L, 2L, FALSE), 3)
  rows[[length(rows) + 1]] <- data.frame(nodes = n_nodes, iterations = sim,
                                         entropy_s = c(t_entropy), entropy_cpu = cpu(t_entropy),
                                         mcmc_s = c(t_mcmc), mcmc_cpu = cpu(t_mcmc))
}
mcmc <- do.call(rbind, rows)

r_iter <- 1e4L
probs <- delta_probs(100, 3, seed = 100)
set.seed(1)
t_r <- median_time(function() r_delta_mcmc(probs, 0.1, 0.5, r_iter, 10L, 1000L, 2L), 3)
per_iter_cpp <- mcmc$mcmc_cpu[1] / sim
per_iter_r <- cpu(t_r) / r_iter
cat("delta_mcmc_cpp (two chains, thin 10, burn 1000)\n")
print(mcmc, row.names = FALSE)
cat(sprintf("  100,000 vs 100 nodes: %+.3f s CPU (entropy step alone %.3f s)\n",
            mcmc$mcmc_cpu[2] - mcmc$mcmc_cpu[1], mcmc$entropy_cpu[2]))
cat(sprintf("  CPU per iteration: compiled %.3g us | plain R %.3g us (on %d iterations) | ratio %.0fx\n\n",
            1e6 * per_iter_cpp, 1e6 * per_iter_r, r_iter, per_iter_r / per_iter_cpp))

set.seed(2)
fit <- tw("delta_mcmc_cpp", delta_probs(100, 3, seed = 7), 0.1, 0.5, 100000L, 1L, 1L, 2L, TRUE)
a <- fit$alpha_chain
b <- fit$beta_chain
t_diag <- median_time(function() tw("delta_diagnostics_cpp", a, b), 5)
cat(sprintf("delta_diagnostics_cpp on %d x %d draws: %.3f s [%.3f]\n", nrow(a), ncol(a),
            t_diag, cpu(t_diag)))
if (requireNamespace("posterior", quietly = TRUE)) {
  peer <- function() {
    for (x in list(a, b, b / a)) {
      posterior::rhat(x); posterior::ess_bulk(x); posterior::ess_tail(x)
      posterior::rhat_basic(x, split = TRUE)
    }
  }
  t_peer <- median_time(peer, 3)
  cat(sprintf("  posterior (rhat, ess_bulk, ess_tail, rhat_basic x 3): %.3f s [%.3f] | CPU ratio %.1fx\n",
              t_peer, cpu(t_peer), cpu(t_peer) / cpu(t_diag)))
}
