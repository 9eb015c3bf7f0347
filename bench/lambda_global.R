# Benchmark of the global lambda optimum and of the lambda tests.
#
#   Rscript bench/lambda_global.R [BASELINE_LIB]
#
# 1. Against the peers on small trees (13 and 30 tips, ultrametric and not,
#    100 traits each, a third Brownian): how often phytools::phylosig and
#    geiger::fitContinuous report a log-likelihood below this package's (by
#    more than 1e-6), the largest shortfall, and phytools' negative LR.
# 2. What the check costs: the fit of 200 traits (one call of the tree
#    optimiser, profile off) on trees of 50, 1000 and 10,000 tips, with the
#    installed build and, when BASELINE_LIB names a library holding a build
#    from before the check, with that build in a child process on the same
#    inputs. CPU medians.
# 3. The tests of lambda = 0 on traits simulated under it (400 per tree,
#    one call each): share of P < 0.05 for the chi-square, the boundary
#    mixture and the parametric bootstrap (199 simulations), and the time
#    of the bootstrap against the chi-square fit.
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
cat("load average:", load_avg(), "\n\n")

simulate_traits <- function(tree, k, seed) {
  set.seed(seed)
  n <- length(tree$tip.label)
  L <- t(chol(ape::vcv(tree)))
  X <- cbind(L %*% matrix(rnorm(n * (k %/% 3)), n), matrix(rnorm(n * (k - k %/% 3)), n))
  dimnames(X) <- list(tree$tip.label, paste0("t", seq_len(k)))
  X
}

cat("1. Log-likelihood at the reported lambda, peers against tarnwick (100 traits per tree)\n")
rows <- list()
for (n in c(13, 30)) for (ultra in c(TRUE, FALSE)) {
  set.seed(n + ultra)
  tree <- if (ultra) ape::rcoal(n) else ape::rtree(n)
  X <- simulate_traits(tree, 100, n)
  ours <- phylo_signal(tree, X, method = "lambda", lambda_test = "chisq")$table
  row <- data.frame(tips = n, ultrametric = ultra, multi_peak = sum(ours$peaks > 1))
  if (requireNamespace("phytools", quietly = TRUE)) {
    fits <- lapply(seq_len(ncol(X)), function(j) phytools::phylosig(tree, X[, j], method = "lambda", test = TRUE))
    gap <- ours$logLik - vapply(fits, `[[`, 0, "logL")
    row$phytools_below <- sum(gap > 1e-6)
    row$phytools_max_gap <- max(gap)
    row$phytools_negative_LR <- sum(vapply(fits, function(f) f$logL < f$logL0 - 1e-9, TRUE))
  }
  if (requireNamespace("geiger", quietly = TRUE)) {
    gap <- ours$logLik - vapply(seq_len(ncol(X)), function(j) {
      suppressWarnings(geiger::fitContinuous(tree, X[, j], model = "lambda", ncores = 1)$opt$lnL)
    }, 0)
    row$geiger_below <- sum(gap > 1e-6)
    row$geiger_above <- sum(gap < -1e-6)
  }
  rows[[length(rows) + 1]] <- row
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

cat("\n2. Fit of 200 traits, profile off: CPU seconds (medians)\n")
cost_script <- function(n) sprintf('
  suppressPackageStartupMessages(library(tarnwick))
  set.seed(%d); tree <- ape::rcoal(%d)
  rec <- .Call("_tarnwick_compile_tree_cpp", tree$edge, tree$edge.length, %dL, PACKAGE = "tarnwick")
  X <- matrix(rnorm(%d * 200), %d)
  f <- function() .Call("_tarnwick_fast_lambda_tree_optimize_cpp", rec, X, NULL, TRUE, FALSE, 2L,
                        64L, 1L, 1e-8, PACKAGE = "tarnwick")
  invisible(f())
  t <- vapply(1:%d, function(i) { s <- system.time(f()); s[["user.self"]] + s[["sys.self"]] }, 0)
  cat(median(t))', n, n, n, n, n, if (n >= 10000) 3 else 7)
run_with <- function(lib, n) {
  file <- tempfile(fileext = ".R")
  writeLines(cost_script(n), file)
  env <- c(paste0("R_LIBS=", lib, .Platform$path.sep, Sys.getenv("R_LIBS")))
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE, env = env))
}
here <- dirname(system.file(package = "tarnwick"))
cost <- do.call(rbind, lapply(c(50, 1000, 10000), function(n) {
  now <- run_with(here, n)
  base <- if (length(args)) run_with(args[[1]], n) else NA_real_
  data.frame(tips = n, with_check = now, first_search_only = base, ratio = now / base)
}))
print(cost, row.names = FALSE, digits = 3)

cat("\n3. Tests of lambda = 0 on 400 traits simulated under it (share of P < 0.05)\n")
rows <- list()
for (n in c(50, 200)) for (ultra in c(TRUE, FALSE)) {
  set.seed(3 * n + ultra)
  tree <- if (ultra) ape::rcoal(n) else ape::rtree(n)
  X <- matrix(rnorm(n * 400), n) * sqrt(ape::node.depth.edgelength(tree)[seq_len(n)])
  dimnames(X) <- list(tree$tip.label, paste0("t", 1:400))
  chisq_time <- timed(function() phylo_signal(tree, X[, 1, drop = FALSE], method = "lambda",
                                              lambda_test = "chisq"), 5)[["cpu"]]
  set.seed(1)
  boot_time <- system.time(res <- phylo_signal(tree, X, method = "lambda", nsim = 199,
                                               lambda_test = "bootstrap"))
  tab <- res$table
  rows[[length(rows) + 1]] <- data.frame(
    tips = n, ultrametric = ultra, LR_zero = mean(tab$LR == 0), chisq = mean(tab$P_chisq < 0.05),
    mixture = mean(tab$P_mixture < 0.05), bootstrap = mean(tab$P < 0.05),
    fit_cpu_s = chisq_time, bootstrap_cpu_s = boot_time[["user.self"]] + boot_time[["sys.self"]])
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
