# Exported Mk fit: matching of a discrete character to the tips, the fit of
# mk.R, and the classed result with its methods.

# One discrete or binary character matched to the tips by name; species
# without a value are dropped from the tree. Returns the pruned tree and the
# values in its tip order, and how many tips had no value.
one_character <- function(tree, x, species = NULL, arg = "traits", min_tips = 3L, what,
                          column = arg) {
  frame <- match_species(tree, character_frame(x, species, arg, what, column), arg)
  values <- frame[[1L]]
  keep <- !is.na(values)
  if (sum(keep) < min_tips) {
    tw_stop(arg, " has values for only ", sum(keep), " species of the tree; ", what,
            " needs at least ", min_tips, ".")
  }
  list(tree = prune_to(tree, keep), values = values[keep], name = names(frame),
       dropped = sum(!keep))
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
#' marginal states are then the uniform stationary distribution). Models
#' with more rates are fitted from several starts (see `control`) and the
#' best is kept; the result says how many starts reached it.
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
#' **Likelihood convention.** By default the log-likelihood sums the
#' likelihoods of the root states, each with weight 1, as `ape::ace` does.
#' `phytools::fitMk` (`pi = "equal"`) and `castor::asr_mk_model`
#' (`root_prior = "flat"`) average them instead, so their log-likelihoods are
#' this one less log k for the same rates; `root_prior = "equal"` reports
#' theirs. The rates and marginal states of "sum" and "equal" are the same;
#' the other priors change the fit.
#'
#' @param tree An `ape` `phylo` with branch lengths, read from its basal
#'   node as stored: polytomies are fitted as they are (the pruning needs no
#'   bifurcation), and an unrooted tree's basal trifurcation is a polytomy at
#'   the root ([tree_conventions]). Branches of length zero are allowed (no
#'   change along them); nodes with a single child are refused (remove them
#'   with `ape::collapse.singles(tree)`). Or a tree set (`multiPhylo` or list
#'   of `phylo`, see [tree_sets]).
#'   The tree may also come with its data, as a `comparative.data` (caper)
#'   or a `treedata()` (geiger) result: `traits` may then be left out (all of
#'   its data; for one character, its only column) or name columns of its `$data`.
#' @param traits The character: a factor, character, logical or whole-number
#'   vector named by tip label, or a one-column data frame with species as
#'   row names. Species without a value (NA or absent) are dropped.
#' @param model `"ER"` (equal rates), `"SYM"` (symmetric), `"ARD"` (all
#'   rates different) or a k x k rate index matrix: cell (i, j) gives the
#'   number of the rate from state i to state j, 0 for a change that is not
#'   allowed. Rates are numbered as in `ape::ace`.
#' @param species For a data frame `traits`, the name of its species column.
#'   Without row names or `species`, the column named `species` is used, else
#'   the one whose values are tip labels (said in a message).
#' @param threads Threads used for the exponential factors of large trees.
#' @param control A named list of settings of the rate search of models
#'   with more than one rate: `starts`, the number of starts (by default 6
#'   plus one for every two rates, at most 30: all rates 0.1, the
#'   equal-rates estimate, a tenth and ten times it, then rates drawn
#'   log-uniformly within a factor 100 of it from R's generator, so
#'   `set.seed()` reproduces them); and `iter.max`, `eval.max`, `rel.tol`
#'   of [stats::nlminb()], which runs each start with the analytic
#'   gradient of the log-likelihood (the first start on the rates, the
#'   others on their logarithms, where starts far from the typical rate
#'   converge in tens of steps). The best start is kept, then polished once
#'   more on the rates, where a rate can reach 0. In an interactive session a fit of many starts shows a
#'   progress bar.
#' @param root_prior Weights of the root states in the likelihood: `"sum"`
#'   (weight 1 each, as `ape::ace`), `"equal"` (1/k each, as `phytools::fitMk`
#'   and castor's `"flat"`), `"stationary"` (the stationary distribution of
#'   the fitted Q), `"fitzjohn"` (the root's conditional likelihoods,
#'   normalised: FitzJohn, Maddison and Otto 2009, Syst. Biol. 58:595-611), or
#'   a vector of k weights (named by state, or in the order of the levels),
#'   scaled to sum to 1. The marginal state probabilities at the root use the
#'   same weights.
#' @param x Former name of `traits`, still accepted with a warning.
#' @return An object of class `tarnwick_ancestral`: `rates` (named by
#'   transition), `rate_index`, `logLik`, `AIC`, `n_par`, `lik.anc` (one row
#'   per internal node, named by node label or number, one column per
#'   state), `states`, `tree` (the tree used, in postorder), `endpoint` of the
#'   equal-rates fit, `convergence` and, when any fired, the numerical
#'   `recoveries` of the likelihood engine; `Q`, the rate matrix (rows sum
#'   to zero); `starts`, the number of starts of the rate search,
#'   `starts_at_best`, how many of them reached the best log-likelihood (to
#'   within 1e-4), and `start_logLik`, the log-likelihood each start reached;
#'   `root_prior`; `dropped`, the tips of the tree without a value. `logLik()`, `AIC()`, `BIC()`, `nobs()` (the tips with
#'   data), `coef()` (the rates) and `anova()` work on it.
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
#' ard <- ancestral_states(tree, setNames(traits$diet_state, rownames(traits)), "ARD")
#' anova(fit, ard)
#' AIC(fit, ard)
#' @export
ancestral_states <- function(tree, traits, model = c("ER", "SYM", "ARD"), species = NULL,
                             threads = 1L, control = NULL, root_prior = "sum", x) {
  label <- former_x()
  both <- tree_and_data(tree, if (!missing(traits)) traits, "traits", "ancestral_states()")
  tree <- both$tree
  traits <- both$data
  if (is.character(model)) model <- choose_one(model, c("ER", "SYM", "ARD"), "model")
  model_name <- mk_model_name(model)
  threads <- check_threads(threads)
  search <- mk_search_control(control)
  if (!is.numeric(root_prior) || is.object(root_prior)) {
    choose_one(root_prior, c("sum", "equal", "stationary", "fitzjohn"), "root_prior")
  }
  traits <- character_frame(traits, species, "traits", "ancestral_states()", label, tip_labels_of(tree))
  if (is_tree_set(tree)) {
    args <- caller_args(match.call(), environment(), "traits", c("species", "x"))
    return(over_trees("ancestral_states", tree, args, "Mk model"))
  }
  check_tree(tree, what = "the Mk fit")
  mk_check_no_singles(tree)
  data <- one_character(tree, traits, NULL, "traits", 3L, "ancestral_states()")
  st <- discrete_states(data$values)
  k <- length(st$levels)
  if (k < 2L) {
    tw_stop("traits has a single state ('", st$levels, "'); an Mk model needs at least two ",
            "observed states.")
  }
  root <- mk_root_prior(root_prior, k, st$levels)
  fit <- mk_fit(data$tree, st$codes, k, model, threads, levels = st$levels, search = search,
                root = root)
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
    endpoint = fit$endpoint, convergence = fit$convergence, starts = fit$starts,
    starts_at_best = fit$starts_at_best, start_logLik = fit$start_logliks,
    root_prior = fit$root_prior, dropped = data$dropped,
    recoveries = if (length(recoveries)) recoveries),
    class = "tarnwick_ancestral")
}

#' @rdname ancestral_states
#' @param object,... Passed on by the generic functions; for `anova()`,
#'   further fits of the same character on the same tree, each nested in the
#'   next larger one (for example ER within SYM within ARD), compared by
#'   likelihood-ratio tests with chi-square P values (conservative when a
#'   rate of the larger model sits at zero).
#' @param digits Significant digits printed.
#' @export
print.tarnwick_ancestral <- function(x, digits = 4, ...) {
  cat(sprintf("Mk model (%s) of a %d-state character on %d tips\n", x$model,
              length(x$levels), length(x$states)))
  cat(sprintf("  log-likelihood %s | AIC %s | %d rate%s\n", format(x$logLik, digits = digits),
              format(x$AIC, digits = digits), x$n_par, if (x$n_par == 1L) "" else "s"))
  print_dropped(x$dropped)
  rates <- vapply(x$rates, function(r) if (is.infinite(r)) "Inf" else format(r, digits = digits), "")
  cat("  rates:", paste(names(x$rates), rates, sep = " = ", collapse = "; "), "\n")
  if (identical(x$endpoint, "independent")) {
    cat("  the best equal rate is infinite: the tips look independent of the tree,\n",
        "  so every node's marginal state is the uniform stationary distribution\n", sep = "")
  } else if (identical(x$endpoint, "zero")) {
    cat("  the best equal rate is zero: no change of state along any branch\n")
  }
  if (!identical(x$root_prior, "sum")) {
    cat("  root states weighted by the", switch(x$root_prior, equal = "equal prior 1/k",
        stationary = "stationary distribution of Q", fitzjohn = "conditional prior of FitzJohn et al.",
        given = "given prior"), "\n")
  }
  if (x$starts > 1L) {
    cat(sprintf("  best of %d starts of the optimiser, reached by %d\n", x$starts, x$starts_at_best))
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
             endpoint = x$endpoint, convergence = x$convergence, root_prior = x$root_prior,
             starts = x$starts, starts_at_best = x$starts_at_best, rates,
             check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname ancestral_states
#' @export
logLik.tarnwick_ancestral <- function(object, ...) {
  structure(object$logLik, df = object$n_par, nobs = length(object$states), class = "logLik")
}

#' @rdname ancestral_states
#' @export
nobs.tarnwick_ancestral <- function(object, ...) length(object$states)

#' @rdname ancestral_states
#' @export
coef.tarnwick_ancestral <- function(object, ...) object$rates

#' @rdname ancestral_states
#' @export
anova.tarnwick_ancestral <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L || !all(vapply(fits, inherits, TRUE, "tarnwick_ancestral"))) {
    tw_stop("anova() compares two or more fits of ancestral_states(), for example ",
            "anova(fit_er, fit_ard).")
  }
  same <- vapply(fits, function(f) identical(f$states, object$states) &&
                   identical(f$tree$edge.length, object$tree$edge.length) &&
                   identical(f$root_prior, object$root_prior), TRUE)
  if (!all(same)) {
    tw_stop("anova() compares fits of one character on one tree with one root_prior; ",
            "these fits differ in their data, tree or root prior.")
  }
  fits <- fits[order(vapply(fits, function(f) f$n_par, 0L))]
  for (i in seq_along(fits)[-1L]) {
    if (!mk_nested(fits[[i - 1L]]$rate_index, fits[[i]]$rate_index)) {
      tw_stop("the ", fits[[i - 1L]]$model, " fit is not nested in the ", fits[[i]]$model,
              " fit (its rates are not the larger model's with some set equal or to zero), ",
              "so no likelihood-ratio test applies.")
    }
  }
  ll <- vapply(fits, function(f) f$logLik, 0)
  df <- vapply(fits, function(f) f$n_par, 0L)
  lr <- c(NA, pmax(0, 2 * diff(ll)))
  ddf <- c(NA, diff(df))
  table <- data.frame(n_par = df, logLik = ll, AIC = -2 * ll + 2 * df, LR = lr, df = ddf,
                      P = stats::pchisq(lr, ddf, lower.tail = FALSE),
                      row.names = vapply(fits, function(f) f$model, ""))
  names(table)[6L] <- "Pr(>Chisq)"
  structure(table, heading = c("Likelihood-ratio tests of nested Mk models\n",
                               paste0(length(object$states), " tips, ", length(object$levels),
                                      " states\n")),
            class = c("anova", "data.frame"))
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
