# Fixtures for the K tests: random trees with polytomies and single-child
# nodes, and Blomberg's K computed densely from ape's covariance matrix.

# Inserts a single-child node in the middle of `n_single` random edges.
k_add_singles <- function(tree, n_single) {
  for (s in seq_len(n_single)) {
    r <- sample(nrow(tree$edge), 1)
    new <- max(tree$edge) + 1L
    child <- tree$edge[r, 2]
    half <- tree$edge.length[r] / 2
    tree$edge[r, 2] <- new
    tree$edge.length[r] <- half
    tree$edge <- rbind(tree$edge, c(new, child))
    tree$edge.length <- c(tree$edge.length, half)
    tree$Nnode <- tree$Nnode + 1L
  }
  tree
}

# A random tree of `n` tips: ultrametric or not, with some polytomies and
# single-child nodes on request.
k_random_tree <- function(n, ultrametric = FALSE, polytomies = FALSE, singles = 0) {
  tree <- if (ultrametric) ape::rcoal(n) else ape::rtree(n)
  if (polytomies) {
    internal <- tree$edge[, 2] > n
    short <- which(internal)[seq_len(max(1, sum(internal) %/% 3))]
    tree$edge.length[short] <- 0
    tree <- ape::di2multi(tree, tol = 1e-8)
  }
  if (singles > 0) tree <- k_add_singles(tree, singles)
  tree
}

# Blomberg's K of each column of X from the dense covariance C (tips in id order).
k_dense <- function(C, X) {
  X <- as.matrix(X)
  n <- nrow(C)
  Ci <- solve(C)
  one <- rep(1, n)
  S <- drop(t(one) %*% Ci %*% one)
  norm <- (sum(diag(C)) - n / S) / (n - 1)
  apply(X, 2, function(x) {
    m <- drop(t(one) %*% Ci %*% x) / S
    e <- x - m
    (sum(e^2) / drop(t(e) %*% Ci %*% e)) / norm
  })
}

k_vcv <- function(tree) ape::vcv(tree)[tree$tip.label, tree$tip.label]

k_rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# A three-tip record: ((t1:1,t2:1):1,t3:2); root 4, internal node 5.
k_small_tree <- function() ape::read.tree(text = "((t1:1,t2:1):1,t3:2);")
k_small_record <- function() unclass(tw_compile(k_small_tree()))

# The record with some fields replaced (NULL drops a field).
k_edit <- function(record, ...) utils::modifyList(record, list(...), keep.null = FALSE)

# The internal shuffles written out in R: permutation q starts from the
# identity and is Fisher-Yates shuffled with runif draws (the first one stays
# the identity when the observed arrangement is included). 1-based rows.
k_r_shuffles <- function(nsim, n, include_observed = FALSE) {
  rows <- matrix(0L, nsim, n)
  for (q in seq_len(nsim)) {
    perm <- seq_len(n)
    if (!(include_observed && q == 1)) {
      for (i in (n - 1):1) {
        j <- floor(runif(1, 0, i + 1))
        tmp <- perm[i + 1]; perm[i + 1] <- perm[j + 1]; perm[j + 1] <- tmp
      }
    }
    rows[q, ] <- perm
  }
  rows
}

# fast_k_tree_permutation_cpp with named arguments and the usual defaults.
k_perm <- function(record, X, nsim, permutations = NULL, trait_chunk = 64L, return_sim = TRUE,
                   include_observed = FALSE, n_threads = 1L, simulation_chunk = 1000L) {
  tw_call("fast_k_tree_permutation_cpp", record, X, as.integer(nsim), permutations, as.integer(trait_chunk),
          return_sim, include_observed, as.integer(n_threads), as.integer(simulation_chunk))
}

# Runs `code` with the block memory option set to `value`.
k_with_budget <- function(value, code) {
  old <- options(tarnwick.k_block_memory_mb = value)
  on.exit(options(old))
  code
}
