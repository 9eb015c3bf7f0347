# Multivariate K written out densely from Adams (2014), with solve(vcv(tree)):
# GLS mean vector a, E = Y - 1 a', K_mult = (tr(E'E) / tr(E'C^-1 E)) /
# ((tr C - n / 1'C^-1 1) / (n - 1)). Rows of Y in tip-label order.
kmult_dense <- function(tree, Y) {
  C <- k_vcv(tree)
  Ci <- solve(C)
  Y <- as.matrix(Y)
  n <- nrow(Y)
  one <- rep(1, n)
  S <- drop(t(one) %*% Ci %*% one)
  a <- drop(t(one) %*% Ci %*% Y) / S
  E <- Y - one %o% a
  mse0 <- sum(diag(t(E) %*% E)) / (n - 1)
  mse <- sum(diag(t(E) %*% Ci %*% E)) / (n - 1)
  (mse0 / mse) / ((sum(diag(C)) - n / S) / (n - 1))
}

# kmult_tree_permutation_cpp with named arguments.
kmult_perm <- function(tree, Y, nsim, include_observed = TRUE, n_threads = 1L, budget_mb = 512) {
  tw_call("kmult_tree_permutation_cpp", tw_compile(tree), Y, as.integer(nsim), include_observed,
          as.integer(n_threads), budget_mb)
}

# A tree of n tips labelled s1..sn and an n x d trait matrix named by them,
# with some phylogenetic structure (Brownian columns plus noise).
kmult_fixture <- function(n, d, seed, ...) {
  set.seed(seed)
  tree <- k_random_tree(n, ...)
  tree$tip.label <- paste0("s", seq_len(n))
  bm <- drop(t(chol(k_vcv(tree))) %*% rnorm(n))
  Y <- matrix(rnorm(n * d), n) + bm %o% rnorm(d)
  dimnames(Y) <- list(tree$tip.label, paste0("d", seq_len(d)))
  list(tree = tree, Y = Y)
}
