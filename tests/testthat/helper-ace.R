# Fixtures and independent reference computations for the Mk routines.

# A random binary tree with its edges in postorder pairs (ape's layout for
# ace: the two child edges of a node are consecutive, the root's pair last).
ace_tree <- function(n, seed) {
  set.seed(seed)
  ape::reorder.phylo(ape::rtree(n), "postorder")
}

# Rate patterns for k states.
ace_pattern <- function(k, model = c("ER", "SYM", "ARD")) {
  model <- match.arg(model)
  m <- matrix(0L, k, k)
  off <- which(row(m) != col(m))
  m[off] <- switch(model,
    ER = 1L,
    ARD = seq_along(off),
    SYM = {
      low <- which(row(m) > col(m))
      idx <- matrix(0L, k, k)
      idx[low] <- seq_along(low)
      idx <- idx + t(idx)
      idx[off]
    })
  m
}

# Generator from a pattern (dense R formula).
ace_generator <- function(pattern, par) {
  k <- nrow(pattern)
  Q <- matrix(0, k, k)
  off <- row(pattern) != col(pattern) & !is.na(pattern) & pattern > 0
  Q[off] <- par[pattern[off]]
  diag(Q) <- -rowSums(Q)
  Q
}

ace_dev <- function(tree, x, pattern, par, projection = FALSE) {
  tw_call("fast_ace_discrete_deviance_cpp", tree$edge, tree$edge.length, x, pattern, par,
          projection)
}

ace_liks <- function(tree, x, pattern, par, conditional = FALSE, projection = FALSE) {
  tw_call("fast_ace_discrete_liks_cpp", tree$edge, tree$edge.length, x, pattern, par,
          conditional, projection)
}

# Matrix exponential by scaling, a 30-term Taylor series and squaring.
ace_expm <- function(A) {
  s <- max(0, ceiling(log2(max(abs(A)) * nrow(A) * 4)))
  B <- A / 2^s
  E <- term <- diag(nrow(A))
  for (i in 1:30) {
    term <- term %*% B / i
    E <- E + term
  }
  for (i in seq_len(s)) E <- E %*% E
  E
}

# Brute force over every assignment of states to the internal nodes, with
# transition matrices from the Taylor exponential: the log-likelihood
# (root states summed with weight 1) and the marginal probabilities of every
# internal node (row i for node n + i).
ace_brute <- function(tree, x, Q) {
  n <- length(x)
  k <- nrow(Q)
  m <- tree$Nnode
  P <- lapply(tree$edge.length, function(t) ace_expm(Q * t))
  grid <- as.matrix(expand.grid(rep(list(seq_len(k)), m)))
  w <- apply(grid, 1, function(s) {
    st <- c(x, s)
    prod(vapply(seq_len(nrow(tree$edge)), function(e) {
      b <- st[tree$edge[e, 2]]
      if (is.na(b)) 1 else P[[e]][st[tree$edge[e, 1]], b]
    }, 0))
  })
  marg <- t(vapply(seq_len(m), function(i) {
    vapply(seq_len(k), function(s) sum(w[grid[, i] == s]), 0) / sum(w)
  }, numeric(k)))
  list(loglik = log(sum(w)), marginal = marg)
}

# Two small fixtures on which the eigen path's ancestral rows come out just
# outside [0, 1] (repaired by rounding) or clearly outside (stable rerun),
# with reference LAPACK. Four states, sparse irreversible rate patterns.
ace_repair_fixture <- list(
  edge = matrix(c(15L, 15L, 14L, 14L, 13L, 13L, 12L, 12L, 11L, 11L, 10L, 10L, 9L, 9L,
                  5L, 6L, 15L, 7L, 14L, 8L, 2L, 3L, 12L, 4L, 1L, 11L, 10L, 13L), 14L, 2L),
  edge.length = c(0.023, 0.844, 0.256, 0.413, 0.029, 0.046, 0.781, 0.176, 0.628, 0.629,
                  0.575, 0.94, 0.226, 0.422),
  x = c(4L, 3L, 2L, 4L, 1L, 1L, 2L, 2L),
  pattern = matrix(c(0L, 0L, 0L, 4L, 0L, 0L, 2L, 0L, 0L, 5L, 0L, 0L, 3L, 0L, 1L, 0L), 4L, 4L),
  par = c(0.58, 1.37, 1.93, 0.8, 0.22))

ace_rerun_fixture <- list(
  edge = matrix(c(15L, 15L, 14L, 14L, 13L, 13L, 12L, 12L, 11L, 11L, 10L, 10L, 9L, 9L,
                  7L, 8L, 5L, 6L, 3L, 4L, 13L, 14L, 2L, 12L, 1L, 11L, 10L, 15L), 14L, 2L),
  edge.length = c(0.541, 0.827, 0.814, 0.086, 0.063, 0.722, 0.522, 0.894, 0.067, 0.613,
                  0.242, 0.992, 0.92, 0.956),
  x = c(4L, 1L, 2L, 1L, 3L, 2L, 1L, 4L),
  pattern = matrix(c(0L, 8L, 4L, 6L, 7L, 0L, 2L, 3L, 0L, 0L, 0L, 1L, 0L, 0L, 5L, 0L), 4L, 4L),
  par = c(1.44, 0.05, 2.1, 0.45, 0.07, 0.39, 0.37, 1.13))

# A tree of two tips with branch lengths `t`.
ace_cherry <- function(t) {
  list(edge = matrix(c(3L, 3L, 1L, 2L), 2L, 2L), edge.length = t)
}

ace_prepare <- function(tree, x, pattern, n_threads = 1L) {
  tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, x, pattern, n_threads)
}

# 1 -> 2 -> 3 at one common rate: a defective generator whose eigenvectors
# are (nearly) parallel.
ace_chain_pattern <- function() {
  chain <- matrix(0L, 3, 3)
  chain[1, 2] <- 1L
  chain[2, 3] <- 1L
  chain
}
