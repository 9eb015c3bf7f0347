# How the statistics read a tree: from its basal node as stored, with
# zero-length internal branches read as polytomies, and with branch lengths
# and trait values brought into a safe floating-point range by exact powers
# of two (which change no statistic, and no rounding either, as long as
# nothing overflows or underflows).

#' How tarnwick reads a tree
#'
#' Every function of the package reads a `phylo` by the same rules.
#'
#' @section Roots and unrooted trees:
#' A tree is read from its basal node as stored, as ape does (`ape::vcv()`,
#' `ape::ace()`): the root is node `Ntip(tree) + 1`. No function refuses a
#' tree for being unrooted. An unrooted tree (`ape::is.rooted()` is `FALSE`)
#' has three branches at its basal node, and that trifurcation is read as a
#' polytomy at the root: K, lambda, D, the Mk fit ([ancestral_states()]) and
#' delta ([phylo_delta()]) use it as it stands; the nuisance-rate tests, which
#' need a bifurcating tree, say so and suggest rooting it. Where the root
#' should be is a question about the data, not the format: root the tree at
#' an outgroup (`ape::root()`) or at its midpoint
#' (`phytools::midpoint.root()`) when another root is meant, since K, lambda
#' and D of a tree depend on its root (as do the Mk fit and delta).
#'
#' @section Polytomies, zero-length and single-child branches:
#' K and lambda take polytomies as they are: the Brownian covariance needs no
#' bifurcation. D sums, at a polytomy, the distance of every child from the
#' children's weighted mean (on two children, the sister-clade difference),
#' as `caper::phylo.d` does, and simulates its Brownian null on the same
#' tree.
#'
#' A zero-length internal branch says that two splits happened at once. K
#' and D collapse such branches into polytomies, so their values are those
#' of `ape::di2multi(tree)`. A zero-length tip branch puts a species on its
#' ancestor's node; K and D refuse it with a message naming the species
#' (give the branch a small length or leave the species out). Lambda uses
#' the branch lengths as they are.
#'
#' Nodes with a single child are followed through by K and lambda; D merges
#' the two branches around such a node into one, as `ape::collapse.singles()`
#' does.
#'
#' [clade_signal()] keeps the node numbers of the tree it is given, so it
#' reads each crown as it stands: a crown with a zero-length branch (for
#' lambda, a zero-length tip branch; for D, also a polytomy) gets the status
#' `"invalid_subtree"`.
#'
#' @section Units:
#' K, lambda and D do not depend on the units of the traits or of the branch
#' lengths: multiplying every value of a trait, or every branch length, by a
#' constant leaves them unchanged. Values far from 1 (above 2^128 or below
#' 2^-128, about 3e38 and 3e-39) are brought near 1 internally by an exact
#' power of two before the computation, and log-likelihoods are reported in
#' the units given (they shift by `-n * log(c)` when a trait of `n` species
#' is multiplied by `c`). Ordinary values are used as given. K and D refuse a
#' tree whose positive branch lengths span more than 2^1000 (about 1e301),
#' which cannot be computed with in double precision.
#'
#' @seealso [phylo_signal()], [phylo_d()], [ancestral_states()], [phylo_delta()],
#'   [clade_signal()], [tree_sets].
#' @name tree_conventions
NULL

# Collapses internal branches of length exactly 0 into polytomies.
# ape::di2multi collapses branches shorter than `tol`; the smallest positive
# double makes that "exactly 0".
collapse_zero_branches <- function(tree) {
  n <- length(tree$tip.label)
  if (!any(tree$edge.length == 0 & tree$edge[, 2L] > n)) return(tree)
  ape::di2multi(tree, tol = 4.9406564584124654e-324)
}

# The tree K and D compute on: single-child nodes merged (for D), zero-length
# internal branches collapsed, no zero-length tip branch, and positive
# lengths within 2^1000 of one another.
positive_tree <- function(tree, what, singles = FALSE) {
  if (singles && any(tabulate(tree$edge[, 1L]) == 1L)) tree <- ape::collapse.singles(tree)
  n <- length(tree$tip.label)
  zero_tip <- tree$edge.length == 0 & tree$edge[, 2L] <= n
  if (any(zero_tip)) {
    one <- sum(zero_tip) == 1L
    tw_stop("tree has ", count_of(sum(zero_tip), "zero-length tip branch", "zero-length tip branches"),
            " (", first_few(tree$tip.label[tree$edge[zero_tip, 2L]]), "); ", what,
            " needs every tip branch longer than 0 (give ", if (one) "it" else "them",
            " a small positive length or leave ", if (one) "that species" else "those species",
            " out).")
  }
  len <- tree$edge.length[tree$edge.length > 0]
  if (length(len) && min(len) / max(len) < 2^-1000) {
    tw_stop("tree has branch lengths from ", format(min(len), digits = 3), " to ",
            format(max(len), digits = 3), ", a range too wide to compute ", what,
            " with in double precision; treat the shortest as 0 or rescale them.")
  }
  collapse_zero_branches(tree)
}

# x * 2^k, exactly (barring overflow and underflow of the result), also for
# |k| beyond the range of a double power of two.
times_pow2 <- function(x, k) {
  while (abs(k) > 1000) {
    step <- sign(k) * 1000
    x <- x * 2^step
    k <- k - step
  }
  x * 2^k
}

# The power of two that brings `top` (the largest magnitude of a set of
# values) near 1 when it lies outside [2^-128, 2^128]; 0 otherwise, so that
# ordinary values are used exactly as given. `even` keeps square roots of
# the scaled values exact as well.
unit_exponent <- function(top, even = FALSE) {
  k <- numeric(length(top))
  far <- is.finite(top) & top != 0 & (top < 2^-128 | top > 2^128)
  k[far] <- if (even) -2 * round(log2(top[far]) / 2) else -round(log2(top[far]))
  k
}

# The tree with its branch lengths in a safe range; the exponent applied is
# kept as attribute "length_exponent".
scale_lengths <- function(tree) {
  k <- unit_exponent(max(tree$edge.length), even = TRUE)
  if (k != 0) tree$edge.length <- times_pow2(tree$edge.length, k)
  attr(tree, "length_exponent") <- k
  tree
}

# Every column of a trait matrix in a safe range; the exponents applied are
# kept as attribute "trait_exponent" (one per column).
scale_traits <- function(X) {
  k <- trait_exponents(X)
  X <- times_pow2_columns(X, k)
  attr(X, "trait_exponent") <- k
  X
}

# The power of two that brings each column of a trait matrix into a safe
# range (0 for most).
trait_exponents <- function(X) {
  # Most trait sets need no scaling: nothing beyond 2^128 anywhere, and in
  # each column a value of at least 2^-128 among its first rows. Columns
  # not shown to be safe so are looked at one by one.
  top <- suppressWarnings(max(-min(X, na.rm = TRUE), max(X, na.rm = TRUE)))
  unsure <- seq_len(ncol(X))
  if (top <= 2^128) {
    for (i in seq_len(nrow(X))) {
      if (!length(unsure)) break
      v <- abs(X[i, unsure])
      unsure <- unsure[is.na(v) | v < 2^-128]
    }
  }
  k <- numeric(ncol(X))
  k[unsure] <- unit_exponent(vapply(unsure, function(j) {
    v <- abs(X[, j])
    if (all(is.na(v))) 0 else max(v, na.rm = TRUE)
  }, 0))
  k
}

# Column j of X times 2^k[j]; X itself (not a copy) when every k is 0.
times_pow2_columns <- function(X, k) {
  for (j in which(k != 0)) X[, j] <- times_pow2(X[, j], k[j])
  X
}

# A lambda result computed on traits scaled by 2^k, back in the units given:
# the density of n values scaled by 2^k is 2^(-n k) times theirs, and sigma^2
# scales with the trait squared over the branch lengths.
lambda_in_units <- function(res, trait_exponent, length_exponent = 0) {
  if (all(trait_exponent == 0) && length_exponent == 0) return(res)
  tab <- res$table
  shift <- tab$n * trait_exponent * log(2)
  for (col in intersect(c("logLik", "logLik0"), names(tab))) tab[[col]] <- tab[[col]] + shift
  if ("sigma2" %in% names(tab)) {
    tab$sigma2 <- times_pow2(tab$sigma2, length_exponent - 2 * trait_exponent)
  }
  for (j in which(shift != 0)) {
    if (!is.null(res$profiles[[j]])) res$profiles[[j]]$logLik <- res$profiles[[j]]$logLik + shift[j]
  }
  res$table <- tab
  res
}
