# Delta statistic of a discrete character (Borges et al. 2019): normalised
# entropies of the marginal ancestral states of an Mk fit, two Metropolis
# chains on the Beta(alpha, beta) model of those entropies, delta the
# posterior mean of beta/alpha, then the chains' convergence diagnostics.
# One fit, `delta_fit_one`, serves phylo_delta() and the clade scan's batch.

#' Settings of a delta fit
#'
#' Collects the settings of the Mk fit and of the Metropolis sampler used by
#' [phylo_delta()] and by the clade heterogeneity scan, with the defaults of
#' the published method.
#'
#' @param model Mk model of the ancestral-state fit: `"ER"` (default),
#'   `"SYM"`, `"ARD"` or a square rate index matrix (see [ancestral_states()]).
#' @param sim Chain length: iterations of each of the two chains.
#' @param burn Burn-in: the first iteration that is saved (1 <= burn <= sim).
#' @param thin Thinning: every `thin`-th iteration after `burn` is saved.
#' @param lambda0 Rate of the exponential priors on alpha and beta.
#' @param se Standard deviation of the log-scale random-walk proposal.
#' @param entropy Entropy of a node's state probabilities: `"shannon"`,
#'   `"linear"` or `"quadratic"`.
#' @param restart_seeds Seeds of fresh optimiser starts (whole numbers from 0),
#'   tried in order when the Mk optimiser does not converge (not used by the
#'   equal-rates fit, which needs no optimiser). They do not disturb R's
#'   random stream.
#' @param states Optional vector of all states of the character, each once
#'   (at least two; whole numbers when numeric). By default the states are
#'   the distinct values present in the data of each fit. A rate index
#'   matrix `model` has one row and column per state.
#' @return A list of class `tarnwick_delta_control`.
#' @examples
#' delta_control(sim = 5000, burn = 500)
#' @export
delta_control <- function(model = "ER", sim = 10000L, burn = 100L, thin = 10L,
                          lambda0 = 0.1, se = 0.5,
                          entropy = c("shannon", "linear", "quadratic"),
                          restart_seeds = c(1L, 2L, 3L), states = NULL) {
  mk_model_name(model)
  check_delta_states(states)
  if (is.matrix(model)) {
    if (nrow(model) != ncol(model) || nrow(model) < 2L) {
      tw_stop("model must be a square rate index matrix with one row and column per state ",
              "(at least 2); it is ", nrow(model), " x ", ncol(model), ".")
    }
    if (!is.numeric(model) && !is.logical(model)) {
      tw_stop("model must be a numeric rate index matrix (whole numbers, 0 for an ",
              "impossible change).")
    }
    mk_rate_index(model, nrow(model))
    if (!is.null(states)) check_rate_index(model, length(states))
  }
  sim <- check_count(sim, "sim")
  burn <- check_count(burn, "burn")
  thin <- check_count(thin, "thin")
  if (burn > sim) tw_stop("burn must not exceed sim (the burn-in is part of the chain).")
  for (v in c("lambda0", "se")) {
    val <- get(v)
    if (!is.numeric(val) || length(val) != 1L || !is.finite(val) || val <= 0) {
      tw_stop(v, " must be one finite positive number.")
    }
  }
  entropy <- choose_one(entropy, c("shannon", "linear", "quadratic"), "entropy")
  check_memory(8 * as.double(length(restart_seeds)), memory_budget(),
               sprintf("%s restart seeds", format_count(length(restart_seeds))), "give a few seeds",
               "the option tarnwick.memory_mb")
  if (!is.numeric(restart_seeds) || !is.null(dim(restart_seeds)) || anyNA(restart_seeds) ||
      any(!is.finite(restart_seeds) | restart_seeds < 0 | restart_seeds != round(restart_seeds) |
          restart_seeds > .Machine$integer.max)) {
    tw_stop("restart_seeds must be whole numbers from 0 to ", .Machine$integer.max,
            " (or integer() for no restarts).")
  }
  structure(list(model = model, sim = sim, burn = burn, thin = thin, lambda0 = lambda0,
                 se = se, entropy = entropy, restart_seeds = as.integer(restart_seeds),
                 states = states),
            class = "tarnwick_delta_control")
}

#' @export
print.tarnwick_delta_control <- function(x, ...) {
  model <- if (is.matrix(x$model)) "custom rate index" else x$model
  cat(sprintf("Delta settings: Mk model %s | %d iterations x 2 chains, burn-in %d, thinning %d\n",
              model, x$sim, x$burn, x$thin))
  cat(sprintf("  priors Exp(%g) on alpha and beta | proposal sd %g | %s entropy | %d optimiser restarts\n",
              x$lambda0, x$se, x$entropy, length(x$restart_seeds)))
  invisible(x)
}

as_delta_control <- function(control) {
  if (is.null(control)) return(delta_control())
  if (inherits(control, "tarnwick_delta_control")) return(control)
  if (is.list(control)) {
    unknown <- setdiff(names(control), names(formals(delta_control)))
    if (is.null(names(control)) || any(!nzchar(names(control))) || length(unknown)) {
      tw_stop("control must name settings of delta_control()",
              if (length(unknown)) paste0("; it does not know ", first_few(unknown)), ".")
    }
    return(do.call(delta_control, control))
  }
  tw_stop("delta_control must be made by delta_control().")
}

# The full set of states a user may give: atomic, distinct, at least two,
# and whole numbers when numeric (as discrete characters are).
check_delta_states <- function(states) {
  if (is.null(states)) return(invisible())
  if (!(is.atomic(states) || is.factor(states)) || !is.null(dim(states)) ||
      is.complex(states) || is.raw(states)) {
    tw_stop("states must be a vector of the character's states (character, factor, logical ",
            "or whole-number codes).")
  }
  if (anyNA(states)) tw_stop("states must not contain NA.")
  # An Mk model holds a rate matrix of states x states.
  check_memory(8 * as.double(length(states))^2, memory_budget(),
               sprintf("an Mk model of %s states", format_count(length(states))),
               "give the states the character can take", "the option tarnwick.memory_mb")
  if (is.numeric(states) && any(!is.finite(states) | states != round(states))) {
    tw_stop("states must be whole-number codes when numeric (a discrete character has no ",
            "fractional states).")
  }
  if (anyDuplicated(as.character(states))) {
    twice <- unique(as.character(states)[duplicated(as.character(states))])
    tw_stop("states has ", first_few(twice), " more than once; give each state once.")
  }
  if (length(states) < 2L) {
    tw_stop("states must list at least two states (delta needs two observed states).")
  }
  invisible()
}

entropy_code <- function(entropy) switch(entropy, linear = 1L, shannon = 2L, quadratic = 3L)

# The recovery and warning indicators every delta fit reports.
delta_flag_names <- c("MCMC_warning", "optimizer_warning", "numerical_recovery",
                      "entropy_recovery", "other_warning", "calculation_failed",
                      "optimizer_retry", "optimizer_recovered")

# Sampler, diagnostics and warning text on a matrix of node probabilities.
delta_from_probs <- function(probs, control) {
  fit <- .Call(`_tarnwick_delta_mcmc_cpp`, probs, control$lambda0, control$se, control$sim,
                 control$thin, control$burn, entropy_code(control$entropy), TRUE)
  diag <- .Call(`_tarnwick_delta_diagnostics_cpp`, fit$alpha_chain, fit$beta_chain)
  reason <- .Call(`_tarnwick_delta_warning_reason_cpp`, fit$delta, diag)
  list(delta = fit$delta, alpha = fit$alpha_mean, beta = fit$beta_mean,
       n_saved = fit$n_saved, entropy = drop(fit$entropy),
       entropy_recovery = fit$entropy_recovery,
       alpha_chain = fit$alpha_chain, beta_chain = fit$beta_chain,
       diagnostics = diag, warning = reason)
}

# One delta fit of one character on one tree, never failing: errors and
# warnings become the status, message and indicators of the result.
# `x` holds the values in tip order without NA.
delta_fit_one <- function(tree, x, control, threads = 1L) {
  details <- stats::setNames(as.list(rep(FALSE, length(delta_flag_names))), delta_flag_names)
  out <- list(estimate = NA_real_, status = "ok", message = NA_character_,
              details = details, single_state = FALSE, mk = NULL, delta = NULL,
              levels = NULL, states = NULL, warnings = character())
  st <- discrete_states(x, control$states)
  if (anyNA(st$codes)) {
    out$status <- "invalid_trait"
    out$message <- "trait has values outside the states given in delta_control()"
    out$details$calculation_failed <- TRUE
    return(out)
  }
  out$levels <- st$levels
  out$states <- st$codes
  k <- max(length(st$levels), 2L)
  if (length(unique(st$codes)) < 2L) {
    out$status <- "undefined"
    out$message <- "delta is undefined for a single-state character"
    out$single_state <- TRUE
    return(out)
  }
  caught <- character()
  result <- withCallingHandlers(
    tryCatch({
      mk <- mk_fit(tree, st$codes, k, control$model, threads, control$restart_seeds)
      list(mk = mk, delta = delta_from_probs(mk$lik_anc, control))
    }, error = function(e) e),
    warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  out$warnings <- caught
  if (inherits(result, "error")) {
    out$status <- "calculation_failed"
    out$message <- conditionMessage(result)
    out$details$calculation_failed <- TRUE
    out$details$other_warning <- length(caught) > 0L
    return(out)
  }
  mk <- result$mk
  dl <- result$delta
  out$mk <- mk
  out$delta <- dl
  out$estimate <- dl$delta
  out$details$MCMC_warning <- !is.na(dl$warning)
  out$details$optimizer_warning <- mk$convergence != 0L
  out$details$numerical_recovery <- any(mk$recoveries > 0)
  out$details$entropy_recovery <- !is.null(dl$entropy_recovery)
  entropy_note <- grepl("^Delta repaired entropy roundoff", caught)
  out$details$other_warning <- any(!entropy_note)
  out$details$optimizer_retry <- mk$retries > 0L
  out$details$optimizer_recovered <- isTRUE(mk$recovered)
  out
}

# The randomisation test: delta of `nsim` arrangements of the tip states
# (`codes`, 1-based in tip order of the postorder `tree`) drawn by sample(),
# each on its own stream. P counts the observed arrangement among them.
delta_shuffle_test <- function(tree, codes, k, control, observed, nsim, threads, show) {
  if (nsim == 0L) {
    return(list(P = NA_real_, MCSE_P = NA_real_, n_failed = 0L, null = numeric()))
  }
  null <- run_replicates(nsim, shuffle_task(tree, codes, max(k, 2L), control, threads), show,
                         "delta shuffles")
  ok <- is.finite(null)
  n_ok <- sum(ok)
  n_failed <- nsim - n_ok
  if (n_failed > 0L) {
    warning(n_failed, " of ", nsim, " shuffles of the tip states gave no delta (their fit ",
            "failed); P counts the other ", n_ok, ".", call. = FALSE)
  }
  if (!is.finite(observed) || n_ok == 0L) {
    return(list(P = NA_real_, MCSE_P = NA_real_, n_failed = n_failed, null = null))
  }
  c(mc_p(sum(null[ok] >= observed), n_ok), list(n_failed = n_failed, null = null))
}

# One shuffle and its delta, made to travel to future workers on its own
# (see travelling_task).
shuffle_task <- function(tree, codes, k, control, threads) {
  travelling_task(function(i) {
    load()$delta_estimate(tree, codes[sample.int(length(codes))], k, control, threads)
  }, tree = tree, codes = codes, k = k, control = control, threads = threads)
}

# Delta alone for one arrangement of the states: the same Mk fit and sampler
# as delta_fit_one, without keeping chains or computing diagnostics (the
# draws are the same). NA when the fit fails.
delta_estimate <- function(tree, codes, k, control, threads) {
  tryCatch(suppressWarnings({
    mk <- mk_fit(tree, codes, k, control$model, threads, control$restart_seeds)
    .Call(`_tarnwick_delta_mcmc_cpp`, mk$lik_anc, control$lambda0, control$se, control$sim,
            control$thin, control$burn, entropy_code(control$entropy), FALSE)$delta
  }), error = function(e) NA_real_)
}

# A tree on which no state can change has no Mk likelihood to fit.
check_some_length <- function(tree, what) {
  if (all(tree$edge.length == 0)) {
    tw_stop("tree has no branch of positive length (every edge.length is 0); no state can ",
            "change on it, so ", what, " is undefined. Give the tree its branch lengths ",
            "(for example ape::compute.brlen(tree)).")
  }
}

# A rate index matrix given for delta against the states of the character.
check_rate_index <- function(model, k) {
  if (is.matrix(model) && nrow(model) != k) {
    tw_stop("model is a ", nrow(model), " x ", ncol(model), " rate index matrix, but the ",
            "character has ", k, " states; give one row and column per state.")
  }
}
