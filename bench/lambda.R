# Benchmark of Pagel's lambda.
#
#   Rscript bench/lambda.R
#
# 1. One trait, ML fit + likelihood-ratio test + 20-point profile with the
#    tree engine (fast_lambda_tree_optimize_cpp) at 1000, 10,000 and 100,000
#    tips, against the same fit at 1000 tips done in R: optimize() over
#    lambda_loglik_cpp on ape::vcv, the likelihood at 0 and the 20 profile
#    points.
# 2. The projected spectral batch for 100 lambdas x 100 traits (1000 tips,
#    eigen-decomposition given), 1 thread against 2.
# Medians of repeated runs (elapsed seconds).
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

# Median elapsed and CPU (user + system) seconds; the machine is shared, so
# CPU time is the steadier figure when other processes compete for cores.
median_time <- function(f, reps) {
  invisible(f())  # warm-up
  t <- vapply(seq_len(reps), function(i) {
    x <- system.time(f())
    c(x[["elapsed"]], x[["user.self"]] + x[["sys.self"]])
  }, numeric(2))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}

make_case <- function(n, seed = n) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  rec <- tw("compile_tree_cpp", tree$edge, tree$edge.length, n)
  # A Brownian trait simulated on the tree by one preorder pass.
  x <- numeric(rec$n_total)
  for (v in rec$preorder[-1]) {
    x[v] <- x[rec$parent[v]] + rnorm(1, sd = sqrt(rec$branch_length_by_node[v]))
  }
  list(tree = tree, rec = rec, y = x[seq_len(n)])
}

tree_fit <- function(case) {
  function() tw("fast_lambda_tree_optimize_cpp", case$rec, cbind(case$y), NULL, TRUE, TRUE, 20L,
                1L, 1L, 1e-6)
}

dense_fit <- function(case, C) {
  function() {
    ll <- function(l) tw("lambda_loglik_cpp", l, C, case$y)
    upper <- tw("fast_lambda_tree_fixed_cpp", case$rec, cbind(case$y), 0, 1L, 1L)$max_lambda
    opt <- optimize(ll, c(0, upper), maximum = TRUE, tol = 1e-6)
    l0 <- ll(0)
    lr <- max(0, 2 * (opt$objective - l0))
    p <- pchisq(lr, 1, lower.tail = FALSE)
    profile <- vapply(seq(0, upper, length.out = 20), ll, 0)
    list(opt, p, profile)
  }
}

cat("ML lambda fit + LRT + 20-point profile, one trait\n")
small <- make_case(1000)
C <- ape::vcv(small$tree)
rows <- list(c(tips = 1000, median_time(dense_fit(small, C), 3)))
for (n in c(1000, 10000, 100000)) {
  case <- if (n == 1000) small else make_case(n)
  rows[[length(rows) + 1]] <- c(tips = n, median_time(tree_fit(case), if (n >= 100000) 5 else 11))
}
table1 <- data.frame(method = c("dense + optimize()", rep("tree engine", 3)),
                     do.call(rbind, rows))
table1$elapsed_vs_tree_1000 <- table1$elapsed / table1$elapsed[2]
table1$cpu_vs_tree_1000 <- table1$cpu / table1$cpu[2]
print(table1, row.names = FALSE, digits = 4)
cat(sprintf("dense / tree at 1000 tips: %.0fx elapsed, %.0fx CPU (target >= 100x)\n",
            table1$elapsed_vs_tree_1000[1], table1$cpu_vs_tree_1000[1]))
cat(sprintf("tree at 100,000 / tree at 1000 tips: %.1fx elapsed, %.1fx CPU (target <= 120x)\n\n",
            table1$elapsed_vs_tree_1000[4], table1$cpu_vs_tree_1000[4]))

cat("Projected spectral batch, 100 lambdas x 100 traits, 1000 tips\n")
cat("(1-minute load average:", strsplit(readLines("/proc/loadavg"), " ")[[1]][1], "on", parallel::detectCores(), "cores)\n")
d <- diag(C)
R <- C / sqrt(outer(d, d))
eig <- eigen(R, symmetric = TRUE)
w <- 1 / sqrt(d)
set.seed(2)
Y <- matrix(rnorm(1000 * 100), 1000, 100)
s <- drop(crossprod(eig$vectors, w))
Tm <- crossprod(eig$vectors, w * Y)
lambdas <- seq(0, 1, length.out = 100)
batch <- function(threads) {
  function() tw("lambda_loglik_spectral_projected_batch_cpp", lambdas, eig$values, s, Tm,
                sum(log(d)), threads)
}
# 1 and 2 threads alternate, so that load from other processes hits both
# alike; each sample is 10 calls, well above the timer's resolution.
ten <- function(threads) {
  f <- batch(threads)
  function() for (i in 1:10) f()
}
one <- ten(1L)
two <- ten(2L)
one()
two()
pairs <- vapply(1:21, function(i) c(system.time(one())[["elapsed"]],
                                    system.time(two())[["elapsed"]]), numeric(2))
b1 <- median(pairs[1, ]) / 10
b2 <- median(pairs[2, ]) / 10
stopifnot(identical(batch(1L)(), batch(2L)()))
print(data.frame(threads = 1:2, seconds_per_call = c(b1, b2), speedup = c(1, b1 / b2)),
      row.names = FALSE, digits = 4)
cat(sprintf("2 threads vs 1 (elapsed): %.2fx (target >= 1.7x)\n", b1 / b2))
