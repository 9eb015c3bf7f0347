# Clade scan of K and lambda against a plain R loop over (clade, trait)
# pairs that prunes each pair's crown with keep.tip, compiles it and calls
# the tree K batch or the lambda optimiser for that one trait; the exported
# clade_signal() against the scan it wraps; and the clade plan on trees up
# to 1,000,000 tips.
#
#   Rscript bench/heterogeneity_scan.R          both sections
#   Rscript bench/heterogeneity_scan.R scan     only the scan
#   Rscript bench/heterogeneity_scan.R plan     only the plan
#
# The scan runs once per statistic (it takes tens of seconds); the loop is
# timed on a random sample of pairs and scaled to all pairs. The plan times
# are medians of 5 runs. Other processes share the cores: the load average is
# printed with the CPU time of this process beside the elapsed time.
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
sections <- commandArgs(trailingOnly = TRUE)
want <- function(s) length(sections) == 0 || s %in% sections
timed <- function(f) {
  s <- system.time(value <- f())
  list(value = value, elapsed = s[["elapsed"]], cpu = s[["user.self"]] + s[["sys.self"]])
}
load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
cat("Clade heterogeneity benchmark, load average at start:", load_avg(), "\n\n")

if (want("scan")) {
  n <- 10000L
  n_traits <- 1000L
  n_patterns <- 10L
  set.seed(1)
  tree <- ape::rtree(n)
  record <- tw("compile_tree_cpp", tree$edge, tree$edge.length, n)
  # Every clade of 10 to 500 tips (nested clades included).
  inner <- (n + 1L):(n + tree$Nnode)
  sizes <- vapply(ape::prop.part(tree), length, 1L)
  nodes <- inner[sizes >= 10 & sizes <= 500]
  plan <- tw("heterogeneity_plan_cpp", record, tree$tip.label, nodes, 3L, 3L, Inf)
  # 1000 traits in 10 missing-data patterns, each missing 10% of species.
  X <- matrix(rnorm(n * n_traits), n, n_traits)
  pattern <- rep_len(seq_len(n_patterns), n_traits)
  for (p in seq_len(n_patterns)) X[sample(n, n %/% 10), pattern == p] <- NA
  C <- length(plan$nodes)
  cat(sprintf("tree: %d tips; clades: %d (tips summed %d); traits: %d in %d patterns; pairs: %d\n\n",
              n, C, as.integer(plan$total), n_traits, n_patterns, C * n_traits))

  # One pair the plain way.
  one_pair <- function(c, t, method) {
    crown <- plan$trees[[c]]
    x <- X[plan$tips[[c]], t]
    seen <- !is.na(x)
    if (sum(seen) < 3) return(NA_real_)
    pruned <- if (all(seen)) crown else ape::keep.tip(crown, crown$tip.label[seen])
    compiled <- tw("compile_tree_cpp", pruned$edge, pruned$edge.length, as.double(sum(seen)))
    if (method == "K") {
      tw("fast_k_tree_batch_cpp", compiled, cbind(x[seen]), 64L)$K
    } else {
      tw("fast_lambda_tree_optimize_cpp", compiled, cbind(x[seen]), NULL, FALSE, FALSE, 101L, 64L, 1L,
         2^-13)$lambda
    }
  }
  cat(sprintf("%-7s %10s %10s %14s %14s %8s %8s %12s\n", "method", "scan_el", "scan_cpu", "loop_el_est",
              "loop_cpu_est", "ratio_el", "ratio_cpu", "max_abs_diff"))
  for (method in c("K", "lambda")) {
    scan <- timed(function() tw("heterogeneity_scan_cpp", plan, X, method, 3L, FALSE, NULL, FALSE))
    set.seed(2)
    sample_pairs <- cbind(sample(C, 400, replace = TRUE), sample(n_traits, 400, replace = TRUE))
    loop <- timed(function() apply(sample_pairs, 1, function(ct) one_pair(ct[1], ct[2], method)))
    scale <- C * n_traits / nrow(sample_pairs)
    rows <- (sample_pairs[, 1] - 1) * n_traits + sample_pairs[, 2]
    diff <- max(abs(scan$value$estimate[rows] - loop$value), na.rm = TRUE)
    cat(sprintf("%-7s %10.1f %10.1f %14.1f %14.1f %8.1f %8.1f %12.2e\n", method, scan$elapsed, scan$cpu,
                loop$elapsed * scale, loop$cpu * scale, loop$elapsed * scale / scan$elapsed,
                loop$cpu * scale / scan$cpu, diff))
  }
  cat("(loop figures scaled from 400 random pairs)\n\n")
  # The exported interface on the same clades and traits: name matching,
  # input checks, plan, scan, tree map and the result table around the scan.
  rownames(X) <- tree$tip.label
  cat(sprintf("%-7s %10s %12s %8s\n", "method", "scan_el", "clade_signal", "ratio"))
  for (method in c("K", "lambda")) {
    direct <- timed(function() tw("heterogeneity_scan_cpp", plan, X, method, 3L, FALSE, NULL, FALSE))
    api <- timed(function() clade_signal(tree, X, method = method, nodes = plan$nodes))
    stopifnot(identical(api$value$table$estimate, direct$value$estimate))
    cat(sprintf("%-7s %10.1f %12.1f %8.2f\n", method, direct$elapsed, api$elapsed,
                api$elapsed / direct$elapsed))
  }
  cat("\n")
}

if (want("plan")) {
  cat(sprintf("%9s %12s %10s %10s %10s\n", "tips", "crowns", "plan_el", "plan_cpu", "el/Mtip"))
  for (n in c(250000L, 500000L, 1000000L)) {
    set.seed(3)
    tree <- ape::rtree(n)
    record <- tw("compile_tree_cpp", tree$edge, tree$edge.length, n)
    runs <- replicate(5, {
      t <- timed(function() tw("heterogeneity_plan_cpp", record, tree$tip.label, NULL, 50L, 500L, Inf))
      c(t$elapsed, t$cpu, length(t$value$nodes))
    })
    el <- median(runs[1, ])
    cat(sprintf("%9d %12d %10.3f %10.3f %10.3f\n", n, as.integer(runs[3, 1]), el, median(runs[2, ]),
                el / (n / 1e6)))
  }
  cat("(automatic plan, 50 to 500 tips per crown; medians of 5 runs)\n")
}
cat("\nload average at end:", load_avg(), "\n")
