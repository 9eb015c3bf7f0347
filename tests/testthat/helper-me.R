# Dense references for K and lambda with measurement error: the likelihood
# by solve() and determinant() on sigma2 C(lambda) + diag(se^2), its rate by
# optimize() at a tight tolerance, and the shuffles the compiled test draws.
me_dense_loglik <- function(tree, x, se, lambda, sigma2) {
  C <- ape::vcv(tree)
  x <- x[rownames(C)]
  se <- se[rownames(C)]
  Cl <- lambda * C
  diag(Cl) <- diag(C)
  V <- sigma2 * Cl + diag(se^2, length(x))
  iV <- solve(V)
  a <- sum(iV %*% x) / sum(iV)
  r <- x - a
  -0.5 * (length(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + drop(t(r) %*% iV %*% r))
}

# The ML rate at lambda, searched on a wide interval.
me_dense_rate <- function(tree, x, se, lambda = 1) {
  upper <- 20 * var(x) / mean(ape::node.depth.edgelength(tree)[seq_along(x)])
  optimize(function(s) me_dense_loglik(tree, x, se, lambda, s), c(0, upper), maximum = TRUE,
           tol = 1e-12)
}

# K from V = sigma2 C + diag(se^2) (Blomberg's ratio of mean squares).
me_dense_k <- function(tree, x, se, sigma2) {
  C <- ape::vcv(tree)
  x <- x[rownames(C)]
  se <- se[rownames(C)]
  n <- length(x)
  V <- sigma2 * C + diag(se^2, n)
  iV <- solve(V)
  a <- sum(iV %*% x) / sum(iV)
  r <- x - a
  (sum(r^2) / drop(t(r) %*% iV %*% r)) / ((sum(diag(V)) - n / sum(iV)) / (n - 1))
}

# The next shuffle of the K test: Fisher-Yates from the identity on R's
# generator, as the compiled test draws it (row i takes source row out[i]).
me_next_shuffle <- function(n) {
  row <- seq_len(n)
  for (i in seq(n, 2L)) {
    j <- min(i - 1L, floor(runif(1, 0, i))) + 1L
    row[c(i, j)] <- row[c(j, i)]
  }
  row
}

me_fixture <- function(n = 25, seed = 1, ultrametric = FALSE) {
  set.seed(seed)
  tree <- if (ultrametric) ape::rcoal(n) else ape::rtree(n)
  x <- stats::setNames(as.numeric(ape::rTraitCont(tree)), tree$tip.label)
  se <- stats::setNames(stats::runif(n, 0.05, 0.4) * stats::sd(x), tree$tip.label)
  list(tree = tree, x = x, se = se)
}
