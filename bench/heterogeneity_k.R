# Brownian calibration of the among-clade spread of K: heterogeneity_calibrate_cpp
# (normal draws in preorder, the linear-time batch K kernel on blocks of
# simulations) against plain R loops that simulate every crown with
# ape::rTraitCont and compute K with the dense formula, either from a
# covariance inverse computed once per crown, or solving with the
# covariance at every evaluation as phytools::phylosig does. Then the
# scaling of the routine in the number of simulations and in the total
# crown size, and the share of its time that the host generator's normal
# draws take (one per node and simulation, the documented order).
#
#   Rscript bench/heterogeneity_k.R
#
# Times are medians over repeated runs of elapsed seconds and CPU seconds
# (user + system of this process); the R loop runs fewer simulations and is
# scaled to the same count. Other processes share the cores, so the load
# average is printed.
suppressPackageStartupMessages(library(tarnwick))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

crowns <- function(n_crown, n_tip, seed = 1) {
  set.seed(seed)
  lapply(seq_len(n_crown), function(i) ape::rcoal(n_tip))
}
compile <- function(tree) tw("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
calibrate <- function(records, nsim) tw("heterogeneity_calibrate_cpp", records, 0.2, as.integer(nsim), 256L, FALSE)

# The plain R loop: per simulation, every crown simulated and its K taken
# from the dense formula; the statistic is sd(log K) across crowns. With
# `inverse_once` the inverse of C is formed once per crown, otherwise every
# evaluation solves with C.
r_loop <- function(trees, nsim, inverse_once = TRUE) {
  dense <- lapply(trees, function(tree) {
    C <- ape::vcv(tree)
    Ci <- solve(C)
    n <- nrow(C)
    S <- sum(Ci)
    list(C = C, Ci = Ci, S = S, rows = rowSums(Ci), norm = (sum(diag(C)) - n / S) / (n - 1),
         labels = rownames(C))
  })
  K_of <- function(d, x) {
    if (inverse_once) {
      e <- x - sum(d$rows * x) / d$S
      return(sum(e^2) / drop(crossprod(e, d$Ci %*% e)) / d$norm)
    }
    one <- rep(1, length(x))
    Ci <- solve(d$C)
    S <- drop(crossprod(one, Ci %*% one))
    e <- x - drop(crossprod(one, Ci %*% x)) / S
    sum(e^2) / drop(crossprod(e, Ci %*% e)) / ((sum(diag(d$C)) - length(x) / S) / (length(x) - 1))
  }
  vapply(seq_len(nsim), function(s) {
    K <- vapply(seq_along(trees), function(c) {
      x <- ape::rTraitCont(trees[[c]], model = "BM", sigma = 1)[dense[[c]]$labels]
      K_of(dense[[c]], x)
    }, 0)
    sd(log(K))
  }, 0)
}

nsim <- 999L
cat("K heterogeneity calibration benchmark, load average at start:", load_avg(), "\n")
cat("cores:", parallel::detectCores(), "\n\n")

trees <- crowns(20, 200)
records <- lapply(trees, compile)
t_ours <- timed(function() calibrate(records, nsim), 5L)
n_draws <- 20 * 999 * (2 * 200 - 2)
t_draws <- timed(function() rnorm(n_draws), 5L)
t_once <- timed(function() r_loop(trees, 60L), 3L) * nsim / 60
t_solve <- timed(function() r_loop(trees, 10L, inverse_once = FALSE), 3L) * nsim / 10
set.seed(2)
ours <- tw("heterogeneity_calibrate_cpp", records, 0.2, nsim, 256L, TRUE)$null
set.seed(2)
theirs <- r_loop(trees, 300L)
cat(sprintf("20 crowns of 200 tips, %d simulations (R loops: 60 and 10 simulations, scaled):\n", nsim))
cat(sprintf("%-34s %10s %10s %9s %9s\n", "", "elapsed_s", "cpu_s", "ratio_el", "ratio_cpu"))
line <- function(label, t) {
  cat(sprintf("%-34s %10.3f %10.3f %9.1f %9.1f\n", label, t[1], t[2], t[1] / t_ours[1], t[2] / t_ours[2]))
}
line("heterogeneity_calibrate_cpp", t_ours)
line("R loop, inverse once per crown", t_once)
line("R loop, solve at every evaluation", t_solve)
line(sprintf("rnorm(%d) alone (the draws)", n_draws), t_draws)
cat(sprintf("Null spread of log K, mean (sd): calibrate %.4f (%.4f) over %d sims, R loop %.4f (%.4f) over 300 sims\n\n",
            mean(ours), sd(ours), nsim, mean(theirs), sd(theirs)))

cat("Scaling of heterogeneity_calibrate_cpp (median of 5 runs; ns per simulated tip):\n")
cat(sprintf("%7s %7s %6s %10s %10s %10s\n", "crowns", "tips", "nsim", "elapsed_s", "cpu_s", "ns/tip"))
row <- function(n_crown, n_tip, nsim) {
  recs <- lapply(crowns(n_crown, n_tip), compile)
  t <- timed(function() calibrate(recs, nsim), 5L)
  cat(sprintf("%7d %7d %6d %10.3f %10.3f %10.1f\n", n_crown, n_tip, nsim, t[1], t[2],
              1e9 * t[2] / (n_crown * n_tip * nsim)))
}
for (s in c(250L, 500L, 999L, 2000L, 4000L)) row(20, 200, s)
for (k in c(10L, 40L, 80L)) row(k, 200, nsim)
for (n in c(50L, 800L, 3200L)) row(20, n, nsim)
