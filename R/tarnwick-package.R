#' tarnwick: fast phylogenetic signal
#'
#' Measures phylogenetic signal of many traits at once, with a compiled core
#' that works in linear time on the tree wherever the algebra allows:
#'
#' * [phylo_signal()]: Blomberg's K with its permutation test and Pagel's
#'   lambda with its likelihood-ratio test and profile, for many traits,
#'   species matched by name and missing values dropped trait by trait;
#' * [phylo_d()]: the D statistic of a binary trait against its random and
#'   Brownian nulls;
#' * [ancestral_states()]: the Mk model of a discrete character, its rates
#'   and the marginal ancestral states;
#' * [phylo_delta()]: the delta statistic of a discrete character, with the
#'   convergence diagnostics of its sampler;
#' * [clade_signal()]: K, lambda, D or delta in every clade of a tree, to see
#'   where on the tree the signal is, and [clade_heterogeneity()]: whether
#'   the clades differ more than one evolutionary model allows;
#' * [nuisance_workspace()] and [rate_box_bound()]: verified bounds, valid
#'   for every rate vector in a box at once, on the importance-sampling
#'   p-value of a discrete character whose Mk rates are unknown.
#'
#' Results are classed lists with `print`, `summary`, `as.data.frame` and
#' `plot` methods. Long runs show a progress bar when R is interactive.
#'
#' Every function reads a tree by the same rules (roots, polytomies,
#' zero-length branches, units): see [tree_conventions].
#'
#' @section Options:
#' * `tarnwick.memory_mb`: peak memory, in MiB, that one call may hold beyond
#'   its inputs (default 512); the chunk sizes of the compiled routines are
#'   chosen from it and do not change any result.
#' * `tarnwick.progress`: `FALSE` turns the progress bars off.
#'
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' phylo_signal(tree, traits[c("body_size", "mixed")], nsim = 199)
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom ape keep.tip
#' @importFrom stats anova coef logLik nobs
"_PACKAGE"

# The loader of travelling tasks finds `lib` in the task's own environment.
utils::globalVariables("lib")
