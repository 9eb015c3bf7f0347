# Exported Mk fit: matching of a discrete character to the tips, the fit of
# mk.R, and the classed result with its methods.

# One discrete or binary character matched to the tips by name; species
# without a value are dropped from the tree. Returns the pruned tree and the
# values in its tip order.
one_character <- function(tree, x, species = NULL, arg = "x", min_tips = 3L, what,
                          column = arg) {
  frame <- match_species(tree, character_frame(x, species, arg, what, column), arg)
  values <- frame[[1L]]
  keep <- !is.na(values)
  if (sum(keep) < min_tips) {
    tw_stop(arg, " has values for only ", sum(keep), " species of the tree; ", what,
            " needs at least ", min_tips, ".")
  }
  list(tree = prune_to(tree, keep), values = values[keep], name = names(frame))
}

# A name per rate: "equal" for the one rate of the equal-rates pattern,
# "a<->b" for a rate shared by a change and its reverse, else the changes
# it governs.
mk_rate_names <- function(idx, levels) {
  vapply(seq_len(max(idx)), function(i) {
    cells <- which(idx == i, arr.ind = TRUE)
    if (nrow(cells) == length(levels) * (length(levels) - 1L)) return("equal")
    if (nrow(cells) == 2L && all(cells[1L, ] == rev(cells[2L, ]))) {
      pair <- sort(cells[1L, ])
      return(paste0(levels[pair[1L]], "<->", levels[pair[2L]]))
    }
    paste(sprintf("%s->%s", levels[cells[, 1]], levels[cells[, 2]]), collapse = ",")
  }, "")
}

#' Ancestral states of a discrete character under an Mk model
#'
#' Fits a continuous-time Markov (Mk) model of a discrete character on a
#' tree by maximum likelihood and returns its rates and the marginal
#' probabilities of every state at every internal node, as
#' `ape::ace(type = "discrete")` does. The equal-rates model is fitted
#' without a general optimiser, by a fine search over log-rates that also
#' finds its two limits: no change at all (rate 0) and instantaneous mixing
#' (an infinite rate, when the tips look independent of the tree; the
#' marginal states are then the uniform stationary distribution).
#'
#' `lik.anc` holds the exact marginal probabilities of each state at each
#' node given all the tips (they agree with an independent up-and-down pass
#' to about 1e-14). For the equal-rates model `ape::ace` gives the same; for
#' other models the reconstructions of `ape::ace` and
#' `castor::asr_mk_model` are not these marginals and differ from them (on
#' the sunfish data of phytools under all-rates-different, by up to 0.06
#' and 0.15 at the same rates), so a difference from those packages does
#' not point to an error here. `vignette("getting-started", package =
#' "tarnwick")` checks the marginals in a few lines of R.
#'
#' Every root state has weight 1 in the likelihood (no root prior), as in
#' `ape::ace`; the default of `phytools::fitMk` (weight 1/k each) gives the
#' same rates and states and a log-likelihood lower by log k. The conditional root
#' prior of FitzJohn et al. (2009), which weighs each root state by its own
#' conditional likelihood (`phytools::fitMk(pi = "fitzjohn")`), gives other
#' rates and root probabilities when the rates are asymmetric; compare fits
#' made under the same root treatment.
#'
#' @param tree An `ape` `phylo` with branch lengths, read from its basal
#'   node as stored: polytomies are fitted as they are (the pruning needs no
#'   bifurcation), and an unrooted tree's basal trifurcation is a polytomy at
#'   the root ([tree_conventions]). Branches of length zero are allowed (no
#'   change along them); nodes with a single child are refused (remove them
#'   with `ape::collapse.singles(tree)`). Or a tree set (`multiPhylo` or list
#'   of `phylo`, see [tree_sets]).
#'   The tree may also come with its data, as a `comparative.data` (caper)
#'   or a `treedata()` (geiger) result: `x` may then be left out (all of
#'   its data; for one character, its only column) or name columns of its `$data`.
#' @param x The character: a factor, character, logical or whole-number
#'   vector named by tip label, or a one-column data frame with species as
#'   row names. Species without a value (NA or absent) are dropped.
#' @param model `"ER"` (equal rates), `"SYM"` (symmetric), `"ARD"` (all
#'   rates different) or a k x k rate index matrix: cell (i, j) gives the
#'   number of the rate from state i to state j, 0 for a change that is not
#'   allowed. Rates are numbered as in `ape::ace`.
#' @param species For a data frame `x`, the name of its species column.
#'   Without row names or `species`, the column named `species` is used, else
#'   the one whose values are tip labels (said in a message).
#' @param threads Threads used for the exponential factors of large trees.
#' @return An object of class `tarnwick_ancestral`: `rates` (named by
#'   transition), `rate_index`, `logLik`, `AIC`, `n_par`, `lik.anc` (one row
#'   per internal node, named by node label or number, one column per
#'   state), `states`, `tree` (the tree used, in postorder), `endpoint` of the
#'   equal-rates fit, `convergence` and, when any fired, the numerical
#'   `recoveries` of the likelihood engine.
#' @template ref-mk
#' @template ref-fitzjohn2009
#' @seealso [phylo_delta()], which measures signal from these states.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' fit <- ancestral_states(tree, setNames(traits$diet_state, rownames(traits)))
#' fit
#' head(fit$lik.anc)
#' plot(fit)
#' @export
ancestral_states <- function(tree, x, model = c("ER", "SYM", "ARD"), species = NULL,
                             threads = 1L) {
  label <- vector_label(substitute(x))
  both <- tree_and_data(tree, if (!missing(x)) x, "x", "ancestral_states()")
  tree <- both$tree
  x <- both$data
  if (is.character(model)) model <- choose_one(model, c("ER", "SYM", "ARD"), "model")
  model_name <- mk_model_name(model)
  threads <- check_threads(threads)
  x <- character_frame(x, species, "x", "ancestral_states()", label, tip_labels_of(tree))
  if (is_tree_set(tree)) {
    return(over_trees("ancestral_states", tree, list(x = x, model = model, threads = threads),
                      "Mk model"))
  }
  check_tree(tree, what = "the Mk fit")
  mk_check_no_singles(tree)
  data <- one_character(tree, x, NULL, "x", 3L, "ancestral_states()")
  st <- discrete_states(data$values)
  k <- length(st$levels)
  if (k < 2L) {
    tw_stop("x has a single state ('", st$levels, "'); an Mk model needs at least two ",
            "observed states.")
  }
  fit <- mk_fit(data$tree, st$codes, k, model, threads, levels = st$levels)
  idx <- fit$rate_index
  rate_names <- mk_rate_names(idx, st$levels)
  rates <- stats::setNames(rep_len(fit$rates, fit$n_par), rate_names)
  lik <- fit$lik_anc
  colnames(lik) <- st$levels
  dimnames(idx) <- list(st$levels, st$levels)
  Q <- mk_generator(idx, rates)
  recoveries <- fit$recoveries[fit$recoveries > 0]
  structure(list(
    rates = rates, rate_index = idx, Q = Q, model = model_name, logLik = fit$loglik,
    AIC = -2 * fit$loglik + 2 * fit$n_par, n_par = fit$n_par, lik.anc = lik,
    states = stats::setNames(st$levels[st$codes], fit$tree$tip.label[seq_along(st$codes)]),
    levels = st$levels, tree = fit$tree, trait = data$name,
    endpoint = fit$endpoint, convergence = fit$convergence,
    recoveries = if (length(recoveries)) recoveries),
    class = "tarnwick_ancestral")
}

#' @rdname ancestral_states
#' @param object,... Passed on by the generic functions.
#' @param digits Significant digits printed.
#' @export
print.tarnwick_ancestral <- function(x, digits = 4, ...) {
  cat(sprintf("Mk model (%s) of a %d-state character on %d tips\n", x$model,
              length(x$levels), length(x$states)))
  cat(sprintf("  log-likelihood %s | AIC %s | %d rate%s\n", format(x$logLik, digits = digits),
              format(x$AIC, digits = digits), x$n_par, if (x$n_par == 1L) "" else "s"))
  rates <- vapply(x$rates, function(r) if (is.infinite(r)) "Inf" else format(r, digits = digits), "")
  cat("  rates:", paste(names(x$rates), rates, sep = " = ", collapse = "; "), "\n")
  if (identical(x$endpoint, "independent")) {
    cat("  the best equal rate is infinite: the tips look independent of the tree,\n",
        "  so every node's marginal state is the uniform stationary distribution\n", sep = "")
  } else if (identical(x$endpoint, "zero")) {
    cat("  the best equal rate is zero: no change of state along any branch\n")
  }
  if (x$convergence != 0L) cat("  warning: the optimiser did not converge\n")
  if (!is.null(x$recoveries)) {
    cat("  numerical recoveries:", paste(names(x$recoveries), x$recoveries, sep = " ",
                                          collapse = ", "), "\n")
  }
  root <- x$lik.anc[1L, ]
  cat("  root state probabilities:", paste(names(root), format(root, digits = 3),
                                            sep = " ", collapse = " | "), "\n")
  invisible(x)
}

#' @rdname ancestral_states
#' @export
summary.tarnwick_ancestral <- function(object, ...) {
  best <- object$levels[max.col(object$lik.anc, "first")]
  structure(list(fit = object, most_probable = table(factor(best, object$levels)),
                 tip_counts = table(factor(object$states, object$levels))),
            class = "summary.tarnwick_ancestral")
}

#' @export
print.summary.tarnwick_ancestral <- function(x, ...) {
  print(x$fit)
  cat("  states at the tips:", paste(names(x$tip_counts), x$tip_counts, collapse = ", "), "\n")
  cat("  internal nodes by most probable state:",
      paste(names(x$most_probable), x$most_probable, collapse = ", "), "\n")
  invisible(x)
}

#' @rdname ancestral_states
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_ancestral <- function(x, row.names = NULL, optional = FALSE, ...) {
  rates <- as.list(x$rates)
  names(rates) <- paste0("rate_", names(x$rates))
  data.frame(trait = x$trait, model = x$model, n_tips = length(x$states),
             n_states = length(x$levels), logLik = x$logLik, AIC = x$AIC,
             endpoint = x$endpoint, convergence = x$convergence, rates,
             check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname ancestral_states
#' @param cex Size of the pies at the nodes.
#' @param colors Colours of the states.
#' @param show.tip.label Draw the tip labels; by default when the tree has at most
#'   100 tips.
#' @export
plot.tarnwick_ancestral <- function(x, cex = 0.5, colors = NULL, show.tip.label = NULL, ...) {
  k <- length(x$levels)
  if (is.null(colors)) colors <- grDevices::hcl.colors(k, "Dark 3")
  tree <- x$tree
  n <- ape::Ntip(tree)
  # Labels of more than about a hundred tips overlap into a black band.
  if (is.null(show.tip.label)) show.tip.label <- n <= 100
  ape::plot.phylo(tree, show.tip.label = show.tip.label,
                  label.offset = 0.02 * max(ape::node.depth.edgelength(tree)), ...)
  at <- get("last_plot.phylo", envir = ape::.PlotPhyloEnv)
  # Pies shrink with the number of tips so that neighbours do not overlap,
  # down to a size where their colours still show.
  radius <- 2 * cex * max(0.04, min(0.1, 0.45 * graphics::par("pin")[2] / n))
  tip_probs <- diag(k)[match(x$states, x$levels), , drop = FALSE]
  draw_pies(at$xx[seq_len(n)], at$yy[seq_len(n)], tip_probs, 0.6 * radius, colors)
  draw_pies(at$xx[-seq_len(n)], at$yy[-seq_len(n)], x$lik.anc, radius, colors)
  # The legend sits in the bottom margin, clear of the tree.
  graphics::legend("bottom", legend = x$levels, fill = colors, bty = "n", horiz = TRUE, xpd = NA,
                   inset = c(0, -0.06), title = if (!is.null(x$trait)) x$trait)
  invisible(x)
}
