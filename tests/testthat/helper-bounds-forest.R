# Fixtures for the forest refinement and mass bank tests: the stand-alone
# forest driver, driver lines for ape trees, pattern banks and rate boxes,
# and exact references (exp(tQ), pattern likelihoods, stationary
# distributions) carried in Rmpfr.

forest_driver <- function() {
  bounds_driver("forest_driver", c(paste0("bounds/", c("forest.cpp", "mass.cpp", "taylor.cpp", "interval.cpp",
                                                      "ard.cpp", "tree.cpp", "nuisance.cpp")),
                                   "tree/tree.cpp"))
}

run_forest <- function(lines) run_driver(forest_driver(), lines)

# The pruning tree of an ape tree: root first in preorder, 1-based ids,
# parent 0 at the root, the root's id (0-based) after the counts.
forest_tree_line <- function(tree) {
  tree <- ape::reorder.phylo(tree, "cladewise")
  n <- ape::Ntip(tree)
  N <- n + tree$Nnode
  parent <- integer(N)
  len <- numeric(N)
  parent[tree$edge[, 2]] <- tree$edge[, 1]
  len[tree$edge[, 2]] <- tree$edge.length
  paste("tree", n, N, n, paste(c(n + 1L, tree$edge[, 2]), collapse = " "),
        paste(parent, collapse = " "), paste(hexd(len), collapse = " "))
}

forest_patterns_line <- function(P) {
  paste("patterns", nrow(P), ncol(P), paste(ifelse(is.na(P), "NA", P), collapse = " "))
}

# proposal: B x 2 (lower, upper) log-density bounds; tail: logical.
forest_bank_line <- function(pattern_of_column, proposal, tail) {
  paste("bank", length(pattern_of_column), paste(pattern_of_column, collapse = " "),
        paste(hexd(t(proposal)), collapse = " "), paste(as.integer(tail), collapse = " "))
}

# A 3 x 3 rate box (lower and upper rate matrices) as nine intervals.
box_numbers <- function(lower, upper) hexd(rbind(c(t(lower)), c(t(upper))))
box_line <- function(op, lower, upper, ...) {
  paste(op, paste(box_numbers(lower, upper), collapse = " "), paste(hexd(c(...)), collapse = " "))
}

generator3 <- function(rates) {
  Q <- matrix(rates, 3, 3)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

# A generator with every off-diagonal rate drawn uniformly in the box.
sample_generator <- function(lower, upper) generator3(matrix(runif(9, lower, upper), 3, 3))

forest_bits <- 160

# exp(tQ) in mpfr by scaling, a 40-term Taylor series and squaring.
mp_expm <- function(Q, t) {
  s <- max(0, ceiling(log2(max(rowSums(abs(Q))) * t)) + 1)
  A <- Rmpfr::mpfr(Q, forest_bits) * Rmpfr::mpfr(t, forest_bits) / Rmpfr::mpfr(2, forest_bits)^s
  E <- Rmpfr::mpfr(diag(3), forest_bits)
  term <- E
  for (j in 1:40) {
    term <- (term %*% A) / as.numeric(j)
    E <- E + term
  }
  for (i in seq_len(s)) E <- E %*% E
  E
}

# Natural-log likelihoods of pattern columns (states 1..3 or NA) under Q,
# uniform root, by pruning in mpfr.
mp_loglik <- function(tree, Q, P) {
  tree <- ape::reorder.phylo(tree, "postorder")
  n <- ape::Ntip(tree)
  trans <- lapply(tree$edge.length, function(t) mp_expm(Q, t))
  one <- Rmpfr::mpfr(rep(1, 3), forest_bits)
  out <- vector("list", ncol(P))
  for (j in seq_len(ncol(P))) {
    L <- vector("list", n + tree$Nnode)
    for (v in seq_len(n)) {
      L[[v]] <- if (is.na(P[v, j])) one else Rmpfr::mpfr(as.numeric(1:3 == P[v, j]), forest_bits)
    }
    for (e in seq_len(nrow(tree$edge))) {
      msg <- trans[[e]] %*% L[[tree$edge[e, 2]]]
      p <- tree$edge[e, 1]
      L[[p]] <- if (is.null(L[[p]])) msg else L[[p]] * msg
    }
    out[[j]] <- log(sum(L[[n + 1]]) / 3)
  }
  do.call(c, out)
}

# Stationary distribution of a three-state Q in mpfr: pi Q = 0 solved by
# elimination (the third equation replaced by sum(pi) = 1).
mp_stationary <- function(Q) {
  A <- lapply(1:3, function(i) Rmpfr::mpfr(c(Q[, i], 0), forest_bits))
  A[[3]] <- Rmpfr::mpfr(c(1, 1, 1, 1), forest_bits)
  for (p in 1:2) for (r in (p + 1):3) A[[r]] <- A[[r]] - A[[p]] * (A[[r]][p] / A[[p]][p])
  x <- Rmpfr::mpfr(numeric(3), forest_bits)
  for (i in 3:1) {
    s <- A[[i]][4]
    if (i < 3) for (j in (i + 1):3) s <- s - A[[i]][j] * x[j]
    x[i] <- s / A[[i]][i]
  }
  x
}

# The exact p-value of the importance-weighted bank under likelihoods ll
# (per unique pattern, mpfr) and column log-densities d; NULL when the
# observed column's weight is below gamma (such rates are excluded).
mp_pvalue <- function(ll, pattern_of_column, d, tail, gamma) {
  w <- exp(ll[pattern_of_column + 1] - Rmpfr::mpfr(d, forest_bits))
  if (gamma > 0 && w[1] < gamma) return(NULL)
  sum(w[tail]) / sum(w)
}
