# Exported delta statistic: one discrete character matched to the tips, the
# fit of delta_fit.R, and the classed result with its methods.

#' Delta statistic of a discrete character
#'
#' Measures phylogenetic signal of a discrete character by the delta
#' statistic of Borges et al. (2019): the marginal ancestral states of an Mk
#' fit ([ancestral_states()]) give one entropy per internal node; the
#' entropies are modelled as Beta(alpha, beta) draws, and delta is the
#' posterior mean of beta / alpha from two Metropolis chains. Large delta
#' means certain ancestral states, that is strong signal. The chains are
#' checked (effective sample sizes, R-hat, Monte Carlo error) and a warning
#' text says when they cannot be trusted.
#'
#' The test is the randomisation test of the method: the tip states are
#' shuffled among the tips `nsim` times and delta is computed again for each
#' arrangement, with the same Mk model and sampler settings. Under the null
#' of no signal the observed arrangement is one of these, so
#' P = (1 + shuffles with delta >= observed) / (nsim + 1), as [phylo_signal()]
#' counts for K; `MCSE_P` is its Monte Carlo standard error. A shuffle whose
#' fit fails is left out of the count and reported.
#'
#' Each shuffle costs one Mk fit and one run of the sampler. With the default
#' settings (equal-rates model, two chains of 10,000 iterations) that is
#' 6 to 10 ms of one core for trees of 50 to 1,000 tips, most of it the
#' sampler, so the default `nsim = 100` takes about a second and gives P to
#' within about 0.02 near 0.05 (`MCSE_P`); `nsim = 999` takes some ten
#' seconds. Models with more rates need an optimiser run per shuffle: about
#' 10 to 25 ms (SYM) and 25 to 80 ms (ARD) per shuffle on 50 to 200 tips.
#' `nsim = 0` skips the test.
#'
#' The shuffles run through `future.apply` when it is installed, on the
#' workers of the user's `future::plan()` (sequential by default). Every
#' shuffle draws from its own random stream taken from R's generator, so
#' `set.seed()` reproduces a result whatever the plan; the caller's generator
#' advances and keeps its kind. The Mk fit and the observed sampler run first
#' and draw as they do without a test.
#'
#' Trees are read from their basal node as stored, as [ancestral_states()]
#' reads them: a polytomy is one node with one entropy, and an unrooted
#' tree's basal trifurcation is a polytomy at the root ([tree_conventions]).
#' A tree whose branches all have length zero is refused: no state can
#' change on it, so the Mk fit and delta are undefined. On a tree with zero-length branches,
#' a shuffle that puts different states on tips joined by such branches has
#' no Mk fit; it counts as failed.
#'
#' @inheritParams ancestral_states
#' @param ... Settings of the Mk fit and the sampler, passed to
#'   [delta_control()] (`model`, `sim`, `burn`, `thin`, `lambda0`, `se`,
#'   `entropy`, `restart_seeds`, `states`).
#' @param control Alternatively, a complete [delta_control()] or a named list
#'   of its settings.
#' @param nsim Shuffles of the tip states for the randomisation test (0 for
#'   no test).
#' @param keep_sims Keep the delta of every shuffle (`null`, drawn by `plot`).
#' @param progress Show a progress bar over the shuffles; by default when R
#'   is interactive (it appears once the test has run for two seconds).
#' @return An object of class `tarnwick_delta`: `delta`, `alpha`, `beta`,
#'   `diagnostics` (ESS, R-hat, MCSE and the rest), `warning` (NA when the
#'   chains look fine), `entropy` of each node (and `entropy_recovery`, the
#'   counts and size of the rounding errors repaired, when there were any),
#'   the chains `alpha_chain` and `beta_chain` (one column per chain) and
#'   `n_saved`; the Mk fit behind it: `lik.anc` (marginal state
#'   probabilities of each node), `rates`, `endpoint`, `logLik` and the
#'   fit's flags `details`; the `control` used, `n_tips`, `levels` and
#'   `trait`, `dropped` (tips of the tree without a value); and the test: `P`, `MCSE_P`,
#'   `nsim`, `n_failed` (shuffles whose fit failed) and, with `keep_sims`,
#'   `null` (delta of each shuffle, NA for a failed one).
#' @template ref-borges2019
#' @template ref-mk
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' set.seed(1)
#' fit <- phylo_delta(tree, setNames(traits$diet_state, rownames(traits)), sim = 5000)
#' fit
#' plot(fit)
#' @export
phylo_delta <- function(tree, traits, ..., control = NULL, nsim = 100L, species = NULL,
                        threads = 1L, keep_sims = TRUE, progress = NULL, x) {
  label <- former_x()
  both <- tree_and_data(tree, if (!missing(traits)) traits, "traits", "phylo_delta()")
  tree <- both$tree
  traits <- both$data
  control <- if (is.null(control)) delta_control(...) else as_delta_control(control)
  nsim <- check_count(nsim, "nsim", 0L)
  threads <- check_threads(threads)
  keep_sims <- check_flag(keep_sims, "keep_sims")
  progress <- check_flag(progress, "progress", null_ok = TRUE)
  check_memory(8 * nsim, memory_budget(), sprintf("the delta of %s shuffles", format_count(nsim)),
               "use a smaller nsim", "the option tarnwick.memory_mb")
  traits <- character_frame(traits, species, "traits", "phylo_delta()", label, tip_labels_of(tree))
  if (is_tree_set(tree)) {
    args <- caller_args(match.call(), environment(), c("traits", "control"), c("species", "x"))
    return(over_trees("phylo_delta", tree, args, "Delta statistic"))
  }
  check_tree(tree, what = "delta")
  mk_check_no_singles(tree)
  data <- one_character(tree, traits, NULL, "traits", 3L, "phylo_delta()")
  check_some_length(data$tree, "delta")
  st <- discrete_states(data$values, control$states)
  if (anyNA(st$codes)) {
    tw_stop("traits has states that are not among the states given to delta_control(): ",
            first_few(unique(data$values[is.na(st$codes)])), ".")
  }
  if (length(unique(st$codes)) < 2L) {
    tw_stop("traits has a single state ('", st$levels[st$codes[1L]], "'); delta needs at least ",
            "two observed states.")
  }
  check_rate_index(control$model, length(st$levels))
  mk_check_possible(data$tree, st$codes, st$levels)
  fit <- delta_fit_one(data$tree, data$values, control, threads)
  for (w in fit$warnings) warning(w, call. = FALSE)
  if (fit$status != "ok") tw_stop("the delta fit failed: ", fit$message)
  anc <- fit$mk
  lik <- anc$lik_anc
  colnames(lik) <- fit$levels
  dl <- fit$delta
  show <- show_progress(progress)
  test <- delta_shuffle_test(anc$tree, fit$states, length(fit$levels), control, dl$delta,
                             nsim, threads, show)
  structure(list(
    delta = dl$delta, alpha = dl$alpha, beta = dl$beta, warning = dl$warning,
    diagnostics = dl$diagnostics, entropy = stats::setNames(dl$entropy, rownames(lik)),
    entropy_recovery = dl$entropy_recovery, alpha_chain = dl$alpha_chain,
    beta_chain = dl$beta_chain, n_saved = dl$n_saved, lik.anc = lik,
    rates = anc$rates, endpoint = anc$endpoint, logLik = anc$loglik,
    details = fit$details, control = control, n_tips = length(data$values),
    dropped = data$dropped,
    levels = fit$levels, trait = data$name, P = test$P, MCSE_P = test$MCSE_P,
    nsim = nsim, n_failed = test$n_failed, null = if (keep_sims) test$null),
    class = "tarnwick_delta")
}

#' @rdname phylo_delta
#' @param object An object of class `tarnwick_delta`.
#' @param digits Significant digits printed.
#' @export
print.tarnwick_delta <- function(x, digits = 4, ...) {
  model <- if (is.matrix(x$control$model)) "custom" else x$control$model
  cat(sprintf("Delta statistic of a %d-state character on %d tips (Mk %s, %s entropy)\n",
              length(x$levels), x$n_tips, model, x$control$entropy))
  print_dropped(x$dropped)
  cat(sprintf("  delta = %s | alpha %s | beta %s\n", format(x$delta, digits = digits),
              format(x$alpha, digits = digits), format(x$beta, digits = digits)))
  d <- x$diagnostics
  cat(sprintf("  %d saved draws in 2 chains | ESS %.0f | split R-hat %.3f | MCSE %s\n",
              as.integer(x$n_saved), d$ESS_Delta, d$split_Rhat_Delta,
              format(d$MCSE_Delta, digits = 2)))
  if (isTRUE(x$nsim > 0L)) {
    n_ok <- x$nsim - x$n_failed
    mcse <- if (isTRUE(x$P * (n_ok + 1) <= 1 + 1e-9)) "at its floor 1/(nsim + 1)" else
      paste("MCSE", format(x$MCSE_P, digits = 2))
    cat(sprintf("  P = %s (%s): share of %d tip-state shuffles with delta >= observed%s\n",
                format(x$P, digits = digits), mcse, n_ok,
                if (x$n_failed > 0L) sprintf(" (%d more failed)", x$n_failed) else ""))
  }
  if (identical(x$endpoint, "independent")) {
    cat("  the equal-rates fit mixes instantly: every node is uniform (no signal)\n")
  }
  rec <- x$entropy_recovery
  if (!is.null(rec)) {
    cat(sprintf(paste("  node entropies: rounding error repaired in %d row(s) before endpoint jitter",
                      "(largest correction %s, within the tolerance %s)\n"),
                rec$below + rec$above, format(rec$maximum_correction, digits = 2),
                format(rec$tolerance, digits = 2)))
  }
  if (is.na(x$warning)) {
    cat("  chains: no convergence warning\n")
  } else {
    cat("  chains not trustworthy (lengthen them with sim, or thin more):\n")
    cat(strwrap(x$warning, width = 88, indent = 4, exdent = 4), sep = "\n")
  }
  invisible(x)
}

#' @rdname phylo_delta
#' @export
summary.tarnwick_delta <- function(object, ...) {
  d <- object$diagnostics
  tab <- data.frame(
    parameter = c("alpha", "beta", "delta"),
    mean = c(object$alpha, object$beta, object$delta),
    ESS = c(d$ESS_alpha, d$ESS_beta, d$ESS_Delta),
    split_Rhat = c(d$split_Rhat_alpha, d$split_Rhat_beta, d$split_Rhat_Delta),
    rank_Rhat = c(d$rank_Rhat_alpha, d$rank_Rhat_beta, d$rank_Rhat_Delta),
    ESS_bulk = c(d$ESS_bulk_alpha, d$ESS_bulk_beta, d$ESS_bulk_Delta),
    ESS_tail = c(d$ESS_tail_alpha, d$ESS_tail_beta, d$ESS_tail_Delta))
  structure(list(fit = object, table = tab), class = "summary.tarnwick_delta")
}

#' @export
print.summary.tarnwick_delta <- function(x, ...) {
  print(x$fit)
  cat("\n")
  print(x$table, digits = 4, row.names = FALSE)
  invisible(x)
}

#' @rdname phylo_delta
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_delta <- function(x, row.names = NULL, optional = FALSE, ...) {
  d <- x$diagnostics
  data.frame(trait = x$trait, n_tips = x$n_tips, n_states = length(x$levels),
             delta = x$delta, alpha = x$alpha, beta = x$beta, ESS = d$ESS_Delta,
             split_Rhat = d$split_Rhat_Delta, MCSE = d$MCSE_Delta, P = x$P,
             MCSE_P = x$MCSE_P, nsim = x$nsim, warning = x$warning, stringsAsFactors = FALSE)
}

#' @rdname phylo_delta
#' @details `plot` draws the chains of beta / alpha, their posterior density
#'   and, when the shuffles were kept, the null distribution of delta with
#'   the observed value.
#' @export
plot.tarnwick_delta <- function(x, ...) {
  draws <- x$beta_chain / x$alpha_chain
  null <- x$null[is.finite(x$null)]
  old <- graphics::par(mfrow = c(1, if (length(null)) 3L else 2L))
  on.exit(graphics::par(old))
  graphics::matplot(draws, type = "l", lty = 1, col = c("grey30", "steelblue"),
                    xlab = "saved draw", ylab = "beta / alpha", main = "Chains", ...)
  graphics::abline(h = x$delta, col = "firebrick", lty = 2)
  dens <- stats::density(draws)
  graphics::plot(dens, main = "Posterior of beta / alpha", xlab = "beta / alpha")
  graphics::abline(v = x$delta, col = "firebrick", lty = 2)
  if (length(null)) {
    plot_null(null, x$delta, xlab = "delta of shuffled tip states",
              main = sprintf("Null: delta = %.3g, P = %.3g", x$delta, x$P))
  }
  invisible(x)
}
