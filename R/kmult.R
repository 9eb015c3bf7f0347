# Multivariate K (Adams 2014) of shapes and other multivariate traits, the
# method "Kmult" of phylo_signal(): all columns of the traits form one trait,
# species with a missing value in any column are dropped, and whole rows are
# shuffled among the tips. The compiled routine does one pruning pass per
# shuffle for all columns; runs are split in chunks whose results equal one
# call, so that a progress bar can follow them.

#' Multivariate K: phylogenetic signal of shapes and other multivariate traits
#'
#' `phylo_signal(tree, traits, method = "Kmult")` measures the phylogenetic
#' signal of all columns of `traits` taken together as one multivariate trait
#' (for example the coordinates of aligned landmarks), with Adams's (2014)
#' generalisation of Blomberg's K:
#' \deqn{K_{mult} = \frac{\mathrm{tr}(E^\top E) / \mathrm{tr}(E^\top C^{-1} E)}{(\mathrm{tr}\,C - n / 1^\top C^{-1} 1) / (n - 1)},}{K_mult = (tr(E'E) / tr(E'C^-1 E)) / ((tr C - n / 1'C^-1 1) / (n - 1)),}
#' where \eqn{E} is the \eqn{n \times p}{n x p} matrix of the traits minus
#' their GLS means and \eqn{C} the Brownian covariance of the tree. For one
#' column it is Blomberg's K. It is unchanged by a rotation of the
#' coordinates and by a common change of scale, and it is defined whatever the
#' number of dimensions, also beyond the number of species: there the test
#' runs on the principal axes of the centred traits (at most one fewer than
#' the species), which give the same K_mult as all the columns.
#'
#' The test shuffles whole rows (each species keeps all its coordinates)
#' among the tips, `nsim` times, with the shuffles of the K test: after the
#' same `set.seed()`, a one-column trait gets the same shuffles, and the same
#' P, as `method = "K"`. P is the share of the `nsim + 1` arrangements (the
#' observed one included) whose K_mult is at least the observed one, with its
#' Monte Carlo standard error. The effect size `Z` is the observed log K_mult
#' less the mean of the log K_mult of the shuffles, over their standard
#' deviation (as in `geomorph::physignal`, on the shuffles alone).
#'
#' Each shuffle costs one pass over the tree for all columns: time is linear
#' in the number of tips times the number of columns, and memory stays within
#' `memory_mb` (columns are taken in groups when the traits do not fit). The
#' result does not depend on `threads`, the memory budget or the chunks of a
#' progress bar. `geomorph::physignal` computes the same statistic with
#' dense matrices, one data set at a time.
#'
#' Species with a missing value in any column are dropped (and said once); a
#' constant column adds nothing to either trace and is allowed, unless every
#' column is constant.
#'
#' @name kmult
#' @param x,object An object of class `tarnwick_kmult`.
#' @param digits Significant digits printed.
#' @param row.names,optional Ignored; present for the generic.
#' @param ... Passed on by the generic functions; graphical parameters for
#'   `plot`.
#' @return `phylo_signal(method = "Kmult")` returns an object of class
#'   `tarnwick_kmult`: `table` (one row: `trait`, `n` species, `dimensions`,
#'   `K_mult`, `P`, `MCSE_P`, `Z`), `sims` (K_mult of every arrangement, the
#'   observed first, when `keep_sims`), `nsim`, `n_tips` and `dropped` (species
#'   dropped for missing values). Over a tree set, one such result per tree
#'   (see [tree_sets]).
#' @template ref-adams2014
#' @template ref-blomberg2003
#' @seealso [phylo_signal()] for K of each trait on its own;
#'   `geomorph::physignal`.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' set.seed(1)
#' k <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "Kmult", nsim = 199)
#' k
#' plot(k)
#'
#' # Landmarks: a p x k x n array with the species as its third dimnames.
#' n <- length(tree$tip.label)
#' shape <- array(rnorm(5 * 2 * n), c(5, 2, n), dimnames = list(NULL, c("X", "Y"), tree$tip.label))
#' phylo_signal(tree, shape, method = "Kmult", nsim = 99)
NULL

# phylo_signal(method = "Kmult") on one tree, its arguments checked.
# `traits` is already the numeric species x trait matrix (a landmark array
# flattened first).
kmult_signal <- function(tree, traits, nsim, threads, keep_sims, budget, progress, column) {
  X <- match_species(tree, traits, "traits")
  has_data <- rowSums(!is.na(X)) > 0
  complete <- stats::complete.cases(X)
  partial <- rownames(X)[has_data & !complete]
  if (length(partial)) {
    message(sprintf("%d species with a missing value in some column %s dropped (%s); K_mult uses ",
                    length(partial), were(partial), first_few(partial)),
            "the species with every column.")
  }
  if (sum(complete) < 3L) {
    tw_stop("traits has fewer than 3 species with a value in every column; K_mult needs at least 3.")
  }
  # One power of two for every column: K_mult weighs the columns by their
  # variances, and a common scale changes nothing.
  X <- times_pow2(X[complete, , drop = FALSE], unit_exponent(max(abs(X[complete, ]))))
  if (all(apply(X, 2L, function(v) all(v == v[1L])))) {
    tw_stop("traits is constant in every column; K_mult is undefined without variation.")
  }
  sub <- prune_to(tree, complete)
  X <- X[sub$tip.label, , drop = FALSE]
  dimensions <- ncol(X)
  X <- kmult_columns(X)
  compiled <- .Call(`_tarnwick_compile_tree_cpp`, sub$edge, sub$edge.length, length(sub$tip.label))
  work <- as.double(nrow(X)) * (nsim + 1) * ncol(X)
  show <- show_progress(progress, work)
  test <- kmult_permutation_test(compiled, X, nsim, threads, budget,
                                 chunks = if (show) min(20L, nsim + 1L) else 1L,
                                 label = if (show) sprintf("K_mult of %d dimensions", dimensions))
  table <- data.frame(trait = column, n = nrow(X), dimensions = dimensions, K_mult = test$K_mult,
                      P = test$P, MCSE_P = test$MCSE_P, Z = test$Z, stringsAsFactors = FALSE)
  structure(list(method = "Kmult", table = table, sims = if (keep_sims) test$sims, nsim = nsim,
                 n_tips = length(tree$tip.label), dropped = partial),
            class = "tarnwick_kmult")
}

# K_mult depends on the n x p traits only through Yc Yc', Yc the columns
# centred: the GLS residuals of any arrangement of the rows are those of Yc,
# and both traces are traces of Yc Yc' against matrices of the tree. With
# more columns than species, the left singular vectors of Yc times its
# singular values have the same cross-product in at most n - 1 columns (the
# rank of Yc), so the test runs on those: the same K_mult, a pass per
# shuffle as wide as the species are many.
kmult_columns <- function(X) {
  if (ncol(X) <= nrow(X)) return(X)
  s <- svd(sweep(X, 2L, colMeans(X)), nu = nrow(X), nv = 0L)
  keep <- s$d > max(s$d) * nrow(X) * .Machine$double.eps
  out <- s$u[, keep, drop = FALSE] * rep(s$d[keep], each = nrow(X))
  dimnames(out) <- list(rownames(X), paste0("axis", seq_len(ncol(out))))
  out
}

# A p x k x n landmark array becomes an n x (p k) matrix, one row per
# species (its third dimnames), landmark by landmark; anything else is
# returned unchanged.
landmark_matrix <- function(traits) {
  if (!is.array(traits) || length(dim(traits)) != 3L) return(traits)
  d <- dim(traits)
  ids <- dimnames(traits)[[3L]]
  if (is.null(ids)) {
    tw_stop("traits is a landmark array without species names; set dimnames(traits)[[3]] to ",
            "the tip labels.")
  }
  coords <- dimnames(traits)[[2L]]
  if (is.null(coords)) coords <- c("X", "Y", "Z", paste0("C", 4:max(4L, d[2L])))[seq_len(d[2L])]
  out <- matrix(aperm(traits, c(3L, 2L, 1L)), d[3L], d[1L] * d[2L],
                dimnames = list(ids, paste0(rep(seq_len(d[1L]), each = d[2L]), ".", coords)))
  out
}

# The test on one compiled tree: nsim shuffles plus the observed
# arrangement, split into `chunks` consecutive calls; each continues R's
# random stream where the last stopped, so the result equals one call.
kmult_permutation_test <- function(compiled, X, nsim, threads, budget, chunks = 1L, label = NULL) {
  total <- nsim + 1L
  bounds <- unique(round(seq(0, total, length.out = chunks + 1L)))
  sims <- vector("list", length(bounds) - 1L)
  count <- 0
  bar <- if (!is.null(label)) cli::cli_progress_bar(label, total = total)
  for (i in seq_len(length(bounds) - 1L)) {
    m <- as.integer(bounds[i + 1L] - bounds[i])
    res <- .Call(`_tarnwick_kmult_tree_permutation_cpp`, compiled, X, m, i == 1L, threads, budget / 1048576)
    if (i == 1L) observed <- res$K_mult
    count <- count + res$exceedance_count
    sims[[i]] <- res$simulated
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = bounds[i + 1L])
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  sims <- unlist(sims)
  # The count includes the observed arrangement.
  test <- mc_p(count - 1, nsim)
  null <- log(sims[-1L])
  spread <- if (nsim > 1L) stats::sd(null) else NA_real_
  list(K_mult = observed, P = test$P, MCSE_P = test$MCSE_P,
       Z = if (is.finite(spread) && spread > 0) (log(observed) - mean(null)) / spread else NA_real_,
       sims = sims)
}

#' @rdname kmult
#' @export
print.tarnwick_kmult <- function(x, digits = 4, ...) {
  cat(sprintf("Multivariate K (Adams 2014): permutation test, %d shuffles of whole rows plus the observed arrangement\n",
              x$nsim))
  cat("  null: no phylogenetic signal (species exchangeable among the tips); P = share of K_mult >= observed\n")
  cat(sprintf("  %d tips in the tree; %d species with every column\n", x$n_tips, x$table$n))
  shown <- mark_p_floor(format(x$table, digits = digits), x$table$P, x$table$MCSE_P,
                        x$nsim + 1)
  print(shown, row.names = FALSE)
  p_floor_note(shown)
  invisible(x)
}

#' @rdname kmult
#' @export
summary.tarnwick_kmult <- function(object, ...) {
  structure(list(fit = object), class = "summary.tarnwick_kmult")
}

#' @export
print.summary.tarnwick_kmult <- function(x, ...) {
  print(x$fit)
  if (length(x$fit$dropped)) {
    cat(sprintf("  dropped for missing values: %s\n", first_few(x$fit$dropped)))
  }
  if (!is.null(x$fit$sims)) {
    q <- stats::quantile(x$fit$sims[-1L], c(0.05, 0.5, 0.95))
    cat(sprintf("  null K_mult quantiles: 5%% %.4g, 50%% %.4g, 95%% %.4g\n", q[1L], q[2L], q[3L]))
  }
  invisible(x)
}

#' @rdname kmult
#' @export
as.data.frame.tarnwick_kmult <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname kmult
#' @export
plot.tarnwick_kmult <- function(x, ...) {
  sims <- x$sims
  row <- x$table
  if (is.null(sims)) tw_stop("the simulated K_mult were not kept; rerun with keep_sims = TRUE.")
  plot_null(sims[-1L], row$K_mult, xlab = "K_mult under the permutation null",
            main = sprintf("%s: K_mult = %.3g, P = %.3g", row$trait, row$K_mult, row$P), ...)
  invisible(x)
}
