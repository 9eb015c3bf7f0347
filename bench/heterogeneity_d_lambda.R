# Benchmark of the D and lambda heterogeneity calibrations against the same
# work driven from R, side by side in one run (medians of repeated runs).
#
#   Rscript bench/heterogeneity_d_lambda.R
#
# D: 10 crowns of 200 tips, 1000 simulations of each null per crown.
#   heterogeneity_d_calibrate_cpp without count conditioning, against
#   phylo_d_stream_cpp called per crown from R (same shuffles and Brownian
#   thresholds, D formed in R). The count-conditioned run (common-rate fit
#   and 1000 replicates) is timed beside it to show what that part costs.
# Lambda: 10 crowns of 200 tips, 200 simulations.
#   heterogeneity_lambda_calibrate_cpp against an R loop: the common lambda
#   by optimize() over the summed fast_lambda_tree_fixed_cpp likelihoods,
#   Brownian traits simulated in R (one vectorised product per crown), and
#   fast_lambda_tree_optimize_cpp per crown and simulation (tolerance 2^-13,
#   as the routine's re-fits).
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

median_time <- function(f, reps) {
  times <- cpu <- numeric(reps)
  for (i in seq_len(reps)) {
    invisible(gc())
    t <- system.time(f())
    times[i] <- t[["elapsed"]]
    cpu[i] <- t[["user.self"]] + t[["sys.self"]]
  }
  c(elapsed = median(times), cpu = median(cpu))
}

row <- function(task, what, t) {
  data.frame(task = task, route = what, seconds = round(t[["elapsed"]], 4),
             cpu_seconds = round(t[["cpu"]], 4))
}

cat("load average at start:", readLines("/proc/loadavg"), "\n\n")

# ---- D ----------------------------------------------------------------------
set.seed(1)
n_crowns <- 10L
n_tip <- 200L
trees <- lapply(seq_len(n_crowns), function(i) ape::reorder.phylo(ape::rtree(n_tip), "postorder"))
crowns <- lapply(trees, function(tr) tw("compile_tree_cpp", tr$edge, tr$edge.length, n_tip))
data <- lapply(seq_len(n_crowns), function(i) as.numeric(runif(n_tip) < 0.3))
nsim <- 1000L

d_routine <- function() tw("heterogeneity_d_calibrate_cpp", crowns, data, nsim, 2L, FALSE, FALSE)
d_counted <- function() tw("heterogeneity_d_calibrate_cpp", crowns, data, nsim, 1000L, TRUE, FALSE)
d_from_r <- function() {
  D <- vapply(seq_len(n_crowns), function(i) {
    x <- data[[i]]
    if (sum(x) > n_tip / 2) x <- 1 - x
    tr <- trees[[i]]
    s <- tw("phylo_d_stream_cpp", x, tr$edge, tr$edge.length, n_tip, nsim, mean(x), 512L,
            FALSE, 1L)
    (s$observed - s$mean_brownian) / (s$mean_random - s$mean_brownian)
  }, 0)
  sd(D)
}

# ---- lambda -----------------------------------------------------------------
set.seed(2)
l_trees <- lapply(seq_len(n_crowns), function(i) ape::rcoal(n_tip))
l_crowns <- lapply(l_trees, function(tr) tw("compile_tree_cpp", tr$edge, tr$edge.length, n_tip))
l_data <- lapply(l_trees, function(tr) {
  C <- ape::vcv(tr)
  Cl <- 0.5 * C
  diag(Cl) <- diag(C)
  drop(t(chol(Cl)) %*% rnorm(n_tip))
})
l_nsim <- 200L

l_routine <- function() {
  tw("heterogeneity_lambda_calibrate_cpp", l_crowns, l_data, 0.1, l_nsim, FALSE, FALSE, NA_real_)
}
l_fixed <- function() {
  tw("heterogeneity_lambda_calibrate_cpp", l_crowns, l_data, 0.1, l_nsim, FALSE, FALSE, 0.5)
}
l_fit_only <- function() {
  tw("heterogeneity_lambda_calibrate_cpp", l_crowns, l_data, 0.1, 2L, FALSE, FALSE, NA_real_)
}

# Tip values from the edge increments: tips x nodes ancestry matrix.
ancestry <- lapply(l_crowns, function(rec) {
  A <- matrix(0, rec$n_tip, rec$n_total)
  for (t in seq_len(rec$n_tip)) {
    v <- t
    while (v != rec$root) {
      A[t, v] <- 1
      v <- rec$parent[v]
    }
  }
  A
})
l_from_r <- function() {
  bound <- min(vapply(l_crowns, function(rec) {
    tw("fast_lambda_tree_fixed_cpp", rec, matrix(rnorm(rec$n_tip)), 0, 1L, 1L)$max_lambda
  }, 0))
  total <- function(l) -sum(vapply(seq_len(n_crowns), function(i) {
    tw("fast_lambda_tree_fixed_cpp", l_crowns[[i]], matrix(l_data[[i]]), l, 1L, 1L)$logLik[1, 1]
  }, 0))
  lambda <- optimize(total, c(0, bound), tol = 1e-7)$minimum
  sds <- lapply(l_crowns, function(rec) {
    v <- lambda * rec$branch_length_by_node
    tips <- seq_len(rec$n_tip)
    v[tips] <- v[tips] + (1 - lambda) * rec$root_distance[tips]
    v[rec$root] <- 0
    sqrt(v)
  })
  pre <- lapply(l_crowns, function(rec) rec$preorder[rec$preorder != rec$root])
  vapply(seq_len(l_nsim), function(s) {
    sims <- lapply(seq_len(n_crowns), function(i) {
      z <- numeric(l_crowns[[i]]$n_total)
      z[pre[[i]]] <- rnorm(length(pre[[i]]))
      drop(ancestry[[i]] %*% (z * sds[[i]]))
    })
    sd(vapply(seq_len(n_crowns), function(i) {
      tw("fast_lambda_tree_optimize_cpp", l_crowns[[i]], matrix(sims[[i]]), NULL, FALSE, FALSE,
         2L, 1L, 1L, 2^-13)$lambda
    }, 0))
  }, 0)
}

d_rows <- rbind(
  row("D: 10 crowns x 200 tips, 1000 sims/null", "routine", median_time(d_routine, 7)),
  row("D: 10 crowns x 200 tips, 1000 sims/null", "phylo_d_stream_cpp per crown from R", median_time(d_from_r, 7)),
  row("D: same + common rate + 1000 replicates", "routine, count-conditioned", median_time(d_counted, 3))
)
l_rows <- rbind(
  row("lambda: 10 crowns x 200 tips, 200 sims", "routine", median_time(l_routine, 3)),
  row("lambda: 10 crowns x 200 tips, 200 sims", "R loop of fast_lambda_tree_optimize_cpp", median_time(l_from_r, 3)),
  row("lambda: common fit only (2 sims)", "routine", median_time(l_fit_only, 3)),
  row("lambda: 200 sims at a fixed lambda (no fit)", "routine", median_time(l_fixed, 3))
)
out <- rbind(d_rows, l_rows)
print(out, row.names = FALSE)
cat("\nratio baseline / routine (elapsed medians):\n")
cat(sprintf("  D:      %.2f\n", d_rows$seconds[2] / d_rows$seconds[1]))
cat(sprintf("  lambda: %.2f\n", l_rows$seconds[2] / l_rows$seconds[1]))
cat("\nload average at end:", readLines("/proc/loadavg"), "\n")
