# Exported test of whether signal differs among the clades of a
# clade_signal() result: the spread of the clade values against nulls
# simulated on each trait's own pruned crowns by the calibration routines.

#' Does phylogenetic signal differ among clades?
#'
#' Tests, trait by trait, whether the clades of a [clade_signal()] result
#' differ in their signal more than clades that share one evolutionary
#' model would. The statistic is the spread of the clade values: the standard
#' deviation of log K across clades for K, of lambda for lambda. Its null
#' distribution is simulated on the clades themselves (each clade as the
#' trait saw it, pruned to the species with values):
#'
#' * K: every clade evolves by the same Brownian motion; each simulation
#'   draws a Brownian trait on every clade and takes the standard deviation of
#'   log K across clades.
#' * lambda: one lambda common to all clades is fitted to the data (maximum
#'   likelihood, or REML with `reml = TRUE`, over all clades jointly); each
#'   simulation draws Brownian traits on the clades under that lambda,
#'   re-estimates lambda on each clade and takes the standard deviation.
#' * D: the statistic is the standard deviation of D across clades. One
#'   symmetric two-state Markov model, its rate fitted by maximum likelihood
#'   to all clades jointly, simulates binary traits on every clade with the
#'   clade's own numbers of 0s and 1s; each simulation takes the standard
#'   deviation of the clades' D. The clades' D values are estimated again
#'   here, with fresh draws of their random and Brownian nulls (`nsim` of
#'   the [clade_signal()] call each), so they can differ slightly from those
#'   of `x`. Clades of more than 1000 species are not supported.
#'
#' **What these tests do not see.** K and lambda measure the pattern of
#' resemblance among relatives, not the speed of evolution: scaling every
#' branch of a clade (a clade that evolves ten times faster than the rest,
#' by the same Brownian motion) leaves its K and lambda unchanged. A clade
#' that differs only in its rate is invisible to these tests: in a
#' calibration with one clade at 10 times the rate of the others, K and
#' lambda heterogeneity were rejected no more often than `alpha`. Use a
#' model of rate shifts for that question.
#'
#' P is the share of the `nsim` simulations, plus the observed data, whose
#' spread is at least the observed one, with its Monte Carlo standard error.
#' Clades where the trait has no value (`status` other than `"ok"`) are left
#' out; a trait with fewer than two clades is not tested. Each trait's
#' calibration draws from its own L'Ecuyer-CMRG stream, derived from one draw
#' of R's generator: `set.seed()` reproduces the test, and with
#' `future.apply` installed the traits are calibrated on the workers of the
#' `future::plan()` with the same results.
#'
#' @param x A [clade_signal()] result for K, lambda or D, made without `se` (the
#'   null simulates traits without measurement error).
#' @param nsim Number of null simulations (at least 2).
#' @param reml For lambda, fit the common lambda by restricted likelihood.
#' @param keep_null Keep the simulated spreads (needed by `plot`).
#' @return An object of class `tarnwick_clade_heterogeneity`: `method`,
#'   `table` (one row per trait: `trait`, `clades`, `observed`, `P`,
#'   `MCSE_P`, `null_mean`, `null_upper` (95% quantile), `nsim_successful`,
#'   and for lambda `lambda_common` and `null_logLik`, for D `q_common`, the
#'   fitted rate), `null` (per trait the
#'   simulated spreads), `nsim` and `reml`.
#' @template ref-blomberg2003
#' @template ref-pagel1999
#' @template ref-fritz2010
#' @seealso [clade_signal()].
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' k <- clade_signal(tree, traits[c("body_size", "mixed")], min_tips = 6, max_tips = 20)
#' set.seed(1)
#' het <- clade_heterogeneity(k, nsim = 199)
#' het
#' plot(het, trait = "body_size")
#' @export
clade_heterogeneity <- function(x, nsim = 999, reml = FALSE, keep_null = TRUE) {
  if (!inherits(x, "tarnwick_clade_signal")) {
    tw_stop("x must be a result of clade_signal().")
  }
  check_clade_result(x)
  if (x$method == "delta") {
    tw_stop("clade_heterogeneity() tests K, lambda and D; delta has no calibrated null here.")
  }
  if (isTRUE(x$measurement_error)) {
    tw_stop("x was made with standard errors (se); clade_heterogeneity() calibrates its null by ",
            "simulating traits without measurement error, so its P would ignore them. Test the ",
            "clades of clade_signal() without se, or compare their estimates with their own ",
            "permutation P values.")
  }
  nsim <- check_count(nsim, "nsim", 2L)
  reml <- check_flag(reml, "reml")
  keep_null <- check_flag(keep_null, "keep_null")
  # Each trait's spreads are held for their quantile; kept, every trait's.
  check_memory(8 * nsim * if (keep_null) length(x$traits) else 1, memory_budget(),
               sprintf("%s null simulations%s", format_count(nsim),
                       if (keep_null) " kept for every trait (keep_null = TRUE)" else ""),
               paste0("use a smaller nsim", if (keep_null) " or keep_null = FALSE"),
               "the option tarnwick.memory_mb")
  rows <- vector("list", length(x$traits))
  nulls <- stats::setNames(vector("list", length(x$traits)), x$traits)
  # Each trait's calibration is a task for a future worker, on its own
  # stream: the same results for any plan.
  oks <- lapply(x$traits, function(trait) which(x$table$status[x$table$trait == trait] == "ok"))
  estimates <- lapply(x$traits, function(trait) {
    mine <- x$table[x$table$trait == trait, ]
    mine$estimate[mine$status == "ok"]
  })
  tested <- which(lengths(oks) >= 2L)
  cals <- vector("list", length(x$traits))
  if (length(tested)) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
    fit <- x[c("method", "X", "crowns", "tips", "min_obs", "nsim")]
    task <- travelling_task(function(t) {
      load()$clade_calibration(fit, t, oks[[t]], estimates[[t]], nsim, reml, keep_null)
    }, fit = fit, oks = oks,
    estimates = estimates, nsim = nsim, reml = reml, keep_null = keep_null)
    cals[tested] <- run_tasks(as.list(tested), task, replicate_streams(length(tested)))
  }
  for (t in seq_along(x$traits)) {
    trait <- x$traits[t]
    ok <- oks[[t]]
    row <- data.frame(trait = trait, clades = length(ok), observed = NA_real_, P = NA_real_,
                      MCSE_P = NA_real_, null_mean = NA_real_, null_upper = NA_real_,
                      nsim_successful = 0L, stringsAsFactors = FALSE)
    extra <- switch(x$method, K = character(), lambda = c("lambda_common", "null_logLik"),
                    D = "q_common")
    row[extra] <- NA_real_
    if (length(ok) >= 2L) {
      cal <- cals[[t]]
      row$observed <- cal$observed
      row[c("P", "MCSE_P", "null_mean", "null_upper")] <- cal$summary[1:4]
      row$nsim_successful <- cal$summary$nsim_successful
      row[extra] <- cal$summary[extra]
      nulls[t] <- list(cal$summary$null)
    }
    rows[[t]] <- row
  }
  structure(list(method = x$method, table = do.call(rbind, rows), null = nulls, nsim = nsim,
                 reml = reml),
            class = "tarnwick_clade_heterogeneity")
}

# The fields of a clade_signal() result that the test reads, as
# clade_signal() leaves them: a result edited by hand, or saved by another
# version of the package, is refused by name instead of reaching the
# calibration routines.
check_clade_result <- function(x) {
  changed <- function(field) {
    tw_stop("x was changed after clade_signal() made it, or comes from another version of ",
            "tarnwick (its $", field, " is not as clade_signal() leaves it); run clade_signal() ",
            "again.")
  }
  if (!is.list(x)) changed("structure")
  if (!is.character(x$method) || length(x$method) != 1L ||
      !x$method %in% c("K", "lambda", "D", "delta")) changed("method")
  traits <- x$traits
  if (!is.character(traits) || !length(traits) || anyNA(traits) || anyDuplicated(traits)) {
    changed("traits")
  }
  X <- x$X
  if (!is.numeric(X) || !is.matrix(X) || !identical(colnames(X), traits)) changed("X")
  crowns <- x$crowns
  if (!is.list(crowns) || !length(crowns)) changed("crowns")
  for (crown in crowns) {
    if (!inherits(crown, "phylo") || is.null(crown$edge.length)) changed("crowns")
    tryCatch(check_phylo_structure(crown), error = function(e) changed("crowns"))
  }
  tips <- x$tips
  if (!is.list(tips) || length(tips) != length(crowns) ||
      !all(vapply(seq_along(tips), function(i) {
        v <- tips[[i]]
        is.numeric(v) && length(v) == length(crowns[[i]]$tip.label) && !anyNA(v) &&
          all(v >= 1 & v <= nrow(X) & v == round(v))
      }, TRUE))) {
    changed("tips")
  }
  tab <- x$table
  if (!is.data.frame(tab) || !all(c("trait", "status", "estimate") %in% names(tab)) ||
      nrow(tab) != length(crowns) * length(traits) || !is.numeric(tab$estimate) ||
      !identical(tab$trait, rep(traits, times = length(crowns))) || !is.character(tab$status)) {
    changed("table")
  }
  if (!is.numeric(x$min_obs) || length(x$min_obs) != 1L || is.na(x$min_obs) || x$min_obs < 3 ||
      x$min_obs > .Machine$integer.max) {
    changed("min_obs")
  }
  if (x$method == "D" && (!is.numeric(x$nsim) || length(x$nsim) != 1L || is.na(x$nsim) ||
                          x$nsim < 2 || x$nsim > .Machine$integer.max)) {
    changed("nsim")
  }
  invisible(x)
}

# The calibrated null of one trait over the clades `ok` (positions in the
# plan): the clades are pruned to the trait's species again by the scan, and
# the calibration runs on those crowns. Returns the observed spread and the
# summary (P, MCSE, null mean, 95% quantile, successes, ...).
clade_calibration <- function(x, t, ok, estimate, nsim, reml, keep_null) {
  plan <- list(trees = x$crowns[ok], tips = x$tips[ok])
  scan <- .Call(`_tarnwick_heterogeneity_scan_cpp`, plan, x$X[, t, drop = FALSE], scan_method(x$method),
                  x$min_obs, TRUE, NULL, TRUE)
  crowns <- lapply(scan$cores, `[[`, 1L)
  if (x$method == "D") {
    fit <- tryCatch(
      .Call(`_tarnwick_heterogeneity_d_calibrate_cpp`, crowns, lapply(scan$data, `[[`, 1L), x$nsim, nsim, TRUE,
              keep_null),
      error = function(e) tw_stop(conditionMessage(e)))
    observed <- fit$dispersion
    summary <- list(fit$P_heterogeneity, fit$MCSE_P_heterogeneity, fit$null_mean, fit$null_upper,
                    nsim_successful = fit$nsim_successful, null = fit$null, q_common = fit$q_common)
  } else if (x$method == "K") {
    observed <- stats::sd(log(estimate))
    cal <- .Call(`_tarnwick_heterogeneity_calibrate_cpp`, crowns, observed, nsim, 64L, keep_null)
    summary <- list(cal$P_BM, cal$MCSE_P_BM, cal$BM_mean, cal$BM_upper,
                    nsim_successful = cal$nsim_successful, null = cal$null)
  } else {
    observed <- stats::sd(estimate)
    values <- lapply(scan$data, `[[`, 1L)
    cal <- .Call(`_tarnwick_heterogeneity_lambda_calibrate_cpp`, crowns, values, observed, nsim, keep_null,
                   reml, NA_real_)
    summary <- list(cal$P_heterogeneity, cal$MCSE_P_heterogeneity, cal$null_mean, cal$null_upper,
                    nsim_successful = cal$nsim_successful, null = cal$null,
                    lambda_common = cal$lambda_common, null_logLik = cal$null_logLik)
  }
  list(observed = observed, summary = summary)
}

#' @rdname clade_heterogeneity
#' @param object An object of class `tarnwick_clade_heterogeneity`.
#' @param digits Significant digits printed.
#' @param n Traits printed (the first `n`); `as.data.frame()` has them all.
#' @param ... Passed on by the generic functions; graphical parameters for
#'   `plot`.
#' @export
print.tarnwick_clade_heterogeneity <- function(x, digits = 3, n = 20L, ...) {
  n <- check_count(n, "n", 1L)
  if (x$method == "K") {
    cat(sprintf("Heterogeneity of Blomberg's K among clades: %d Brownian-motion simulations\n", x$nsim))
    cat("  null: every clade evolves by the same Brownian motion; statistic: sd of log K across clades\n")
  } else if (x$method == "lambda") {
    cat(sprintf("Heterogeneity of Pagel's lambda among clades: %d simulations under a common lambda (%s)\n",
                x$nsim, if (x$reml) "REML" else "ML"))
    cat("  null: one lambda for all clades; statistic: sd of lambda across clades\n")
  } else {
    cat(sprintf("Heterogeneity of D among clades: %d simulations of a common two-state model\n", x$nsim))
    cat("  null: one symmetric rate for all clades, each clade keeping its numbers of 0s and 1s;",
        "statistic: sd of D across clades\n")
  }
  shown <- x$table[intersect(names(x$table), c("trait", "clades", "observed", "P", "MCSE_P", "null_mean",
                                               "null_upper", "lambda_common", "q_common"))]
  shown <- mark_p_floor(format(shown, digits = digits), x$table$P, x$table$MCSE_P,
                        x$table$nsim_successful + 1)
  print_rows(shown, n)
  p_floor_note(shown)
  untested <- x$table$trait[x$table$clades < 2L]
  if (length(untested)) cat("  - not tested (fewer than 2 clades with a value):", first_few(untested), "\n")
  invisible(x)
}

#' @rdname clade_heterogeneity
#' @export
summary.tarnwick_clade_heterogeneity <- function(object, ...) {
  structure(list(fit = object, significant = sum(object$table$P < 0.05, na.rm = TRUE)),
            class = "summary.tarnwick_clade_heterogeneity")
}

#' @export
print.summary.tarnwick_clade_heterogeneity <- function(x, n = 20L, ...) {
  print(x$fit, n = n)
  cat(sprintf("  %d of %d traits differ among clades at P < 0.05\n", x$significant, nrow(x$fit$table)))
  invisible(x)
}

#' @rdname clade_heterogeneity
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_clade_heterogeneity <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname clade_heterogeneity
#' @param trait For `plot`, the trait (name or number) to draw.
#' @export
plot.tarnwick_clade_heterogeneity <- function(x, trait = 1L, ...) {
  row <- x$table[match(trait_name(x$table$trait, trait), x$table$trait), ]
  null <- x$null[[row$trait]]
  if (is.null(null)) {
    tw_stop("no simulated spreads for '", row$trait, "' (not tested, or run with keep_null = FALSE).")
  }
  null <- null[is.finite(null)]
  what <- switch(x$method, K = "sd of log K across clades", lambda = "sd of lambda across clades",
                 D = "sd of D across clades")
  plot_null(null, row$observed, xlab = paste(what, "under the null"),
            main = sprintf("%s: observed %.3g, P = %.3g", row$trait, row$observed, row$P), ...)
  invisible(x)
}
