# Benchmark of K and lambda with measurement error (phylo_signal(se =)).
#
#   Rscript bench/measurement_error.R
#   ME_BENCH_TRAITS=1000 Rscript bench/measurement_error.R   # the full 1000-trait run
#   ME_BENCH_SECTIONS=2,3 Rscript bench/measurement_error.R  # some sections only
#
# 1. One trait on 1000 tips: K with 999 shuffles and lambda with its
#    likelihood-ratio test, against phytools::phylosig(se =, test = TRUE).
#    phytools refits the rate by one optimize() over dense solves for every
#    arrangement, the observed one included, so its time for 1000
#    arrangements is 1000 times that of its fit without the test (measured).
# 2. Many traits on 1000 tips (ME_BENCH_TRAITS, default 100; the cost per
#    trait does not depend on the count): K with 999 shuffles and lambda,
#    with standard errors against the same run without them, and the cost
#    per (trait, shuffle) of K. Where the time goes: without error the
#    shuffles of a trait share one factorisation of C, and each is one
#    matrix pass of a few multiply-adds per node; with error each shuffle
#    moves the errors, so it needs its own ML rate, i.e. its own passes
#    with their divisions. Counted on this case (1000 tips): about 4 passes
#    with first and second derivatives for Newton's steps (from the rate of
#    one fixed scattered arrangement), about 6 with first derivatives for
#    the global check, and one for K; a derivative pass costs about two
#    plain ones, and a plain one about the whole of a shuffle without
#    error. That bounds K with error at about 20 times the run without
#    (measured: 19x at 1000 traits, against 50-75x with the earlier
#    bracket, Brent and grid search). Lambda refits the rate at each of its
#    ~100 lambdas, from the rate at the previous lambda, with the check at
#    the grid points and the estimate but not at the inner points of its
#    search (measured: 5-6x, against 27-30x).
# 3. One trait at 1000, 10,000 and 100,000 tips: K with 99 shuffles and
#    lambda, CPU time per tip.
# CPU time (user + system), medians of repeated runs; one thread.
suppressPackageStartupMessages(library(tarnwick))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
options(tarnwick.progress = FALSE)

make_case <- function(n, p = 1, seed = n) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  X <- vapply(seq_len(p), function(j) ape::rTraitCont(tree), numeric(n))
  rownames(X) <- tree$tip.label
  colnames(X) <- paste0("t", seq_len(p))
  S <- X
  S[] <- stats::runif(length(X), 0.1, 0.5) * stats::sd(X[, 1])
  list(tree = tree, X = X, S = S, x = X[, 1], se = S[, 1])
}

cat(sprintf("load average: %s\n\n", load_avg()))
sections <- strsplit(Sys.getenv("ME_BENCH_SECTIONS", "1,2,3"), ",")[[1]]

# 1. One trait, 1000 tips, against phytools.
if ("1" %in% sections) {
  one <- make_case(1000)
  k_tw <- cpu_median(function() phylo_signal(one$tree, one$x, nsim = 999, se = one$se), 3)
  l_tw <- cpu_median(function() phylo_signal(one$tree, one$x, method = "lambda", se = one$se), 3)
  rows <- list(data.frame(run = c("K, 999 shuffles", "lambda + LR test"),
                          tarnwick_s = c(k_tw, l_tw)))
  if (requireNamespace("phytools", quietly = TRUE)) {
    k_phy <- 1000 * cpu_median(function() phytools::phylosig(one$tree, one$x, se = one$se), 1)
    set.seed(1)
    l_phy <- cpu_median(function() phytools::phylosig(one$tree, one$x, method = "lambda",
                                                      se = one$se, test = TRUE), 1)
    rows[[1]]$phytools_s <- c(k_phy, l_phy)
    rows[[1]]$speedup <- rows[[1]]$phytools_s / rows[[1]]$tarnwick_s
  }
  cat("1. One trait, 1000 tips, with standard errors (phytools K: 1000 x its single fit)\n")
  print(rows[[1]], digits = 3, row.names = FALSE)
}

# 2. Many traits, with and without standard errors.
if ("2" %in% sections) {
  p <- as.integer(Sys.getenv("ME_BENCH_TRAITS", "100"))
  many <- make_case(1000, p)
  reps <- if (p > 200) 1 else 2
  k_se <- cpu_median(function() phylo_signal(many$tree, many$X, nsim = 999, keep_sims = FALSE,
                                             se = many$S), reps)
  k_0 <- cpu_median(function() phylo_signal(many$tree, many$X, nsim = 999, keep_sims = FALSE), reps)
  l_se <- cpu_median(function() phylo_signal(many$tree, many$X, method = "lambda", se = many$S), reps)
  l_0 <- cpu_median(function() phylo_signal(many$tree, many$X, method = "lambda"), reps)
  cat(sprintf("\n2. %d traits x 1000 tips: with se against without (target: within 3x)\n", p))
  print(data.frame(run = c("K, 999 shuffles", "lambda + LR test + profile"),
                   with_se_s = c(k_se, l_se), without_se_s = c(k_0, l_0),
                   ratio = c(k_se / k_0, l_se / l_0)), digits = 3, row.names = FALSE)
  cat(sprintf(paste0("   K per (trait, arrangement): %.1f us with se (an ML rate each), %.1f us without",
                     " (one shared factorisation)\n"), 1e6 * k_se / (p * 1000), 1e6 * k_0 / (p * 1000)))
}

# 3. Cost against the number of tips.
if ("3" %in% sections) {
  sizes <- c(1000, 10000, 100000)
  scale <- do.call(rbind, lapply(sizes, function(n) {
    case <- make_case(n)
    reps <- if (n >= 1e5) 1 else 3
    k <- cpu_median(function() phylo_signal(case$tree, case$x, nsim = 99, se = case$se), reps)
    l <- cpu_median(function() phylo_signal(case$tree, case$x, method = "lambda", se = case$se), reps)
    data.frame(tips = n, K_99_s = k, K_us_per_tip = 1e6 * k / n, lambda_s = l,
               lambda_us_per_tip = 1e6 * l / n)
  }))
  cat("\n3. One trait with se against tree size (linear: constant cost per tip)\n")
  print(scale, digits = 3, row.names = FALSE)
}
