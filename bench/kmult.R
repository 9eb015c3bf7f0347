# Multivariate K permutation test (Adams 2014), 999 shuffles of whole rows:
#  1. 1,000 tips x 60 dimensions: the pruning pass against a dense R
#     implementation of the same test (the algebra of geomorph::physignal:
#     C^-1 and its Cholesky factor, GLS means and traces per shuffle).
#  2. 100,000 tips x 60 dimensions: K_mult against one-column K with 999
#     shuffles on the same tree (both routines, one thread).
#
#   Rscript bench/kmult.R
#
# CPU seconds (user + system of this process), medians over repeats. The
# dense test runs a few shuffles and is scaled to 999. The machine is often
# shared, so the load average is printed.
suppressPackageStartupMessages(library(tarnwick))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
nsim <- 999L

# The dense test: rows of Y shuffled by `perms` (one row per shuffle).
dense_kmult_test <- function(tree, Y, perms) {
  C <- ape::vcv(tree)[tree$tip.label, tree$tip.label]
  Ci <- solve(C)
  L <- solve(t(chol(C)))  # E'C^-1 E = |L E|^2
  n <- nrow(Y)
  omega <- colSums(Ci)
  S <- sum(omega)
  norm <- (sum(diag(C)) - n / S) / (n - 1)
  apply(perms, 1, function(p) {
    y <- Y[p, , drop = FALSE]
    E <- y - rep(drop(omega %*% y) / S, each = n)
    (sum(E^2) / sum((L %*% E)^2)) / norm
  })
}

fixture <- function(n, d, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  Y <- matrix(rnorm(n * d), n) + ape::rTraitCont(tree)[tree$tip.label] %o% rnorm(d)
  list(tree = tree, Y = Y, record = tw("compile_tree_cpp", tree$edge, tree$edge.length, n))
}

kmult <- function(f, m) tw("kmult_tree_permutation_cpp", f$record, f$Y, as.integer(m), TRUE, 1L, 512)

cat("Multivariate K benchmark,", nsim, "shuffles, load average at start:", load_avg(), "\n\n")

f <- fixture(1000L, 60L, 1)
dense_rows <- 49L
set.seed(3)
perms <- rbind(seq_len(1000L), t(replicate(dense_rows - 1L, sample.int(1000L))))
t_tree <- cpu_median(function() kmult(f, nsim + 1L), 5L)
t_dense <- cpu_median(function() dense_kmult_test(f$tree, f$Y, perms), 3L) * (nsim + 1) / dense_rows
agree <- abs(kmult(f, 1L)$K_mult / dense_kmult_test(f$tree, f$Y, perms[1, , drop = FALSE]) - 1)
cat("1,000 tips x 60 dimensions, 999 shuffles (CPU seconds):\n")
cat(sprintf("  %-28s %9.3f\n  %-28s %9.2f   (%d shuffles, scaled)\n  %-28s %9.0f x\n  %-28s %9.1e\n",
            "tree pruning (tarnwick)", t_tree, "dense R, geomorph's algebra", t_dense, dense_rows,
            "ratio", t_dense / t_tree, "K_mult relative difference", agree))
rm(f)
invisible(gc())

f <- fixture(100000L, 60L, 2)
one <- f$Y[, 1L, drop = FALSE]
t_k <- cpu_median(function() tw("fast_k_tree_permutation_cpp", f$record, one, nsim + 1L, NULL, 64L, FALSE,
                                 TRUE, 1L, 1000L), 3L)
t_multi <- cpu_median(function() kmult(f, nsim + 1L), 3L)
cat("\n100,000 tips x 60 dimensions, 999 shuffles (CPU seconds):\n")
cat(sprintf("  %-28s %9.2f\n  %-28s %9.2f\n  %-28s %9.2f x\n", "one-column K", t_k,
            "K_mult of 60 dimensions", t_multi, "ratio", t_multi / t_k))
cat("\nload average at end:", load_avg(), "\n")
