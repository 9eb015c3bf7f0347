# Exported signal of continuous traits: Blomberg's K with its permutation
# test and Pagel's lambda with its likelihood-ratio test, for many traits at
# once. Traits are matched to the tips by name; each trait keeps the species
# where it was observed, and traits sharing a missing-data pattern share one
# pruned, compiled tree. Work is run in chunks (of permutations for K, of
# traits for lambda) whose results are identical to one call, so that a
# progress bar can follow it.

#' Phylogenetic signal of continuous traits: Blomberg's K and Pagel's lambda
#'
#' Measures phylogenetic signal of one or many continuous traits on a tree,
#' in time linear in the number of tips.
#'
#' * `method = "K"`: Blomberg's K, tested against tip values shuffled among
#'   the tips (`nsim` shuffles plus the observed arrangement). P is the share
#'   of the `nsim + 1` arrangements whose K is at least the observed one, with
#'   its Monte Carlo standard error. This is the test of
#'   `phytools::phylosig(test = TRUE)` and `picante::phylosignal`.
#' * `method = "lambda"`: maximum-likelihood Pagel's lambda on `[0, upper]`
#'   (upper is 1 unless the tree is ultrametric, when it is the largest
#'   lambda that keeps the covariance valid), the log-likelihood at the
#'   optimum and at lambda = 0, the likelihood-ratio statistic LR, its P
#'   values (see "Pagel's lambda" below), and, when asked for with
#'   `profile_points`, the likelihood profile (`plot` computes it when it
#'   draws a fit without one).
#' * `method = "Kmult"`: all columns of `traits` (or a p x k x n landmark
#'   array named by species) as one multivariate trait, Adams's K_mult with
#'   its permutation test; see [kmult].
#'
#' Species are matched by name: species of the data that are not in the tree,
#' and tips without data, are reported once and dropped. Missing values (NA)
#' are dropped trait by trait; traits that miss the same species share one
#' pruned tree.
#'
#' @section Measurement error:
#' Species values are usually means of a few individuals, and carry sampling
#' error. `se` gives the standard error of each species mean (the standard
#' deviation among individuals over the square root of their number; not the
#' standard deviation of individuals). With it, the covariance of the tip
#' values is `sigma2 C(lambda) + diag(se^2)` (Ives, Midford & Garland 2007):
#' the tree's share of the variation is measured after the sampling noise is
#' allowed for, so that noisy means do not pass for weak signal. Use it when
#' the standard errors are known and differ among species or are not small
#' next to the spread of the means; `se = 0` everywhere is the fit without
#' error, exactly.
#'
#' * K: `sigma2` is estimated by maximum likelihood with the mean at its GLS
#'   estimate, and K is computed from `sigma2 C + diag(se^2)` with `sigma2`
#'   times `n / (n - 1)`, as `phytools::phylosig(se =)` does; the table adds
#'   that `sigma2` and the maximised `logLik`. Each shuffle of the
#'   permutation test moves a species' value together with its standard
#'   error, and re-estimates `sigma2`.
#' * lambda: maximum likelihood over `(lambda, sigma2)`; the likelihood-ratio
#'   test compares with lambda = 0 under the same errors, and the profile
#'   maximises `sigma2` at each lambda. The table adds the ML `sigma2`. The
#'   estimate is the global maximum on `[0, upper]`, checked against both
#'   ends and a grid as without error.
#'
#' Each likelihood is one pass over the tree (the error variance of a tip is
#' added to its branch), so the cost stays linear in the number of tips.
#' `sigma2` is found by Newton's method on its logarithm with the slope and
#' curvature from the same pass, and checked to be the global maximum: the
#' log-determinant of the covariance is concave in `sigma2` and its quadratic
#' form convex, which bounds the likelihood on every interval of rates from
#' its ends, so that the rates more than a factor 2 from the estimate are
#' ruled out or searched again.
#'
#' Species without error (`se = 0`) among species with errors can leave the
#' likelihood without a maximum: when a single species has `se = 0`, or
#' several do and their values are identical, the mean can fit them exactly
#' while `sigma2` goes to 0, and the likelihood grows without limit (however
#' far below that a local maximum lies). Such a trait gets no estimate: K is
#' NA with a warning, lambda has the status `"unbounded: ..."` naming the
#' species. Give them their standard errors, or fit without `se`. Several
#' species without error whose values differ are fine.
#'
#' The permutations draw from R's random stream: `set.seed()` reproduces the
#' result whatever `threads` is. The memory the computation may hold beyond
#' its inputs is bounded by `memory_mb` (default the option
#' `tarnwick.memory_mb`, else 512 MiB); chunk sizes follow from it and never
#' change the result.
#'
#' @section Pagel's lambda:
#' The likelihood is the full maximum likelihood (ML, not REML) of a
#' Brownian trait on the lambda-transformed tree, with the mean and the rate
#' profiled out: `logLik` has three parameters (lambda, mean, rate) and
#' `logLik0`, the same likelihood at lambda = 0, two. They are what
#' `geiger::fitContinuous(model = "lambda")` and `phytools::phylosig()`
#' report, and what [logLik()] returns.
#'
#' The likelihood of lambda can have more than one peak, most often one at 0
#' and one near `upper`. A single search can stop on the lower one (and then
#' report a negative LR); here the search is checked against both ends and a
#' grid of `[0, upper]` (with points closing in on `upper` where terminal
#' branches vanish), any better peak is searched again, and the highest is
#' reported, so that `logLik` is never below `logLik0` nor below any point of
#' the profile. Column `peaks` counts the peaks seen (print lists the traits
#' with more than one). When two sister tips at the deepest tip-parent of an
#' ultrametric tree have identical values, their terminal branches vanish at
#' `upper` and the likelihood grows without limit as lambda approaches it:
#' there is no estimate, `logLik` is `Inf` and `status` names the tips.
#'
#' The null lambda = 0 removes the shared history, not the tree: the tips
#' are independent with variances proportional to their root-to-tip
#' distances. On an ultrametric tree that means identical variances; on a
#' non-ultrametric tree tips far from the root vary more, and a trait whose
#' variance merely grows with root-to-tip distance fits the null.
#'
#' The likelihood-ratio test puts lambda on the edge of its domain under the
#' null: LR is exactly 0 for most null traits (three quarters or more in
#' simulations, not the half the usual boundary mixture assumes), so the
#' chi-square P (`P_chisq`, 1 df) is far too conservative and the 50:50
#' mixture of chi-square 0 and 1 df (`P_mixture`, half of `P_chisq` when
#' LR > 0) too. `lambda_test = "bootstrap"` simulates `nsim` traits under the
#' fitted lambda = 0 model, refits lambda to each on the same tree and
#' reports the share of simulated LR at least the observed one, counting the
#' observed, with its Monte Carlo standard error `MCSE_P`. LR depends neither
#' on the mean nor on the rate, so one set of simulations serves all traits
#' observed on the same species. The draws come from R's generator on this
#' process (`set.seed()` reproduces them); with `future.apply` installed and
#' a `future::plan()` of more than one worker, the refits are spread over
#' the workers with the same result. With `se` the test is the chi-square
#' one. `"auto"`, the default, bootstraps when the simulations are small (tips times `nsim`, summed over the trees of
#' the missing-data patterns, at most 1e5: about a second), and otherwise
#' gives the chi-square P. `P` is the bootstrap P when it was run, else
#' `P_chisq`.
#'
#' @param tree An `ape` `phylo` with branch lengths, or a tree set
#'   (`multiPhylo` or list of `phylo`, see [tree_sets]). Polytomies and
#'   unrooted trees (read from their basal node) are taken; for K, zero-length
#'   internal branches are read as polytomies and tip branches must be longer
#'   than 0. K and lambda do not depend on the units of the traits or of the
#'   branch lengths. See [tree_conventions].
#'   The tree may also come with its data, as a `comparative.data` (caper)
#'   or a `treedata()` (geiger) result: `traits` may then be left out (all of
#'   its data) or name columns of its `$data`.
#' @param traits A numeric vector named by tip label, or a numeric matrix or
#'   data frame with species as row names (or in the column named by
#'   `species`), one column per trait.
#' @param method `"K"`, `"lambda"` or `"Kmult"`.
#' @param nsim For K, the number of random shuffles; for lambda, of
#'   simulations of the parametric bootstrap.
#' @param species For a data frame, the name of its species column.
#'   Without row names or `species`, the column named `species` is used, else
#'   the one whose values are tip labels (said in a message).
#' @param threads Worker threads of the permutation tests of K and K_mult,
#'   and of the lambda fits with `se` (one trait per thread); the lambda fits
#'   without `se` run on one thread whatever it is.
#' @param keep_sims For K, keep every simulated K (needed by `plot`).
#' @param profile_points For lambda, the number of equally spaced points of
#'   the likelihood profile kept in `profiles`. By default (`NULL`) no profile
#'   is computed, which saves about a third of the fit; `plot` then computes
#'   one of 51 points for the trait it draws.
#' @param lambda_test For lambda, the P value in column `P`: `"bootstrap"`,
#'   `"chisq"`, or `"auto"` (bootstrap when it is small, see the section on
#'   Pagel's lambda).
#' @param memory_mb Memory budget in MiB.
#' @param progress Show a progress bar; by default when R is interactive and
#'   the run is long.
#' @param se Standard errors of the species means (see "Measurement error"):
#'   for one trait a vector named by species, otherwise a matrix or data
#'   frame shaped like `traits` (species as row names, the same trait
#'   columns). Every observed value needs one (0 for a value known without
#'   error); where a trait is NA, `se` is ignored.
#' @return An object of class `tarnwick_signal`: `method`, `table` (one row
#'   per trait; for K the columns `trait`, `n`, `K`, `P`, `MCSE_P`; for lambda
#'   `trait`, `n`, `lambda`, `logLik`, `logLik0`, `LR`, `P`, `MCSE_P`,
#'   `P_chisq`, `P_mixture`, `upper`, `peaks`, `status`; with `se`, also
#'   `sigma2`, and for K `logLik`), `sims` (K, a list of simulated K per
#'   trait, the observed first) or `profiles` (lambda with `profile_points`,
#'   per trait a data frame of lambda and logLik), `nsim`, for lambda `test` (`"bootstrap"` or
#'   `"chisq"`), `null_LR` (the simulated LR per trait when bootstrapped) and
#'   `likelihood` (`"ML"`), `n_tips`, `se` (whether standard errors were
#'   given) and `missing` (per trait, the tips without a value).
#' @template ref-blomberg2003
#' @template ref-pagel1999
#' @template ref-ives2007
#' @seealso `phytools::phylosig`, `picante::phylosignal`, [phylo_d()] for
#'   binary traits and [phylo_delta()] for discrete ones.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' set.seed(1)
#' k <- phylo_signal(tree, traits[c("body_size", "mixed")], nsim = 199)
#' k
#' plot(k)
#' lambda <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "lambda")
#' lambda
#' as.data.frame(lambda)
#' logLik(lambda, "body_size")
#' plot(lambda)
#'
#' # Body size measured on a few individuals per species: the standard error
#' # of each species mean is the among-individual sd over sqrt(individuals).
#' set.seed(2)
#' size_se <- stats::setNames(runif(nrow(traits), 0.05, 0.3) * sd(traits$body_size),
#'                            rownames(traits))
#' body_size <- stats::setNames(traits$body_size, rownames(traits))
#' phylo_signal(tree, body_size, nsim = 199, se = size_se)
#' phylo_signal(tree, body_size, method = "lambda", se = size_se)
#' @export
phylo_signal <- function(tree, traits, method = c("K", "lambda", "Kmult"), nsim = 999, species = NULL,
                         threads = 1L, keep_sims = TRUE, profile_points = NULL,
                         memory_mb = NULL, progress = NULL, se = NULL,
                         lambda_test = c("auto", "bootstrap", "chisq")) {
  label <- vector_label(substitute(traits))
  both <- tree_and_data(tree, if (!missing(traits)) traits, "traits", NULL)
  tree <- both$tree
  traits <- both$data
  method <- choose_one(method, c("K", "lambda", "Kmult"), "method")
  lambda_test <- choose_one(lambda_test, c("auto", "bootstrap", "chisq"), "lambda_test")
  # The observed arrangement joins the shuffles: nsim + 1 must be a count.
  nsim <- check_count(nsim, "nsim", 1L, .Machine$integer.max - 1L)
  threads <- check_threads(threads)
  keep_sims <- check_flag(keep_sims, "keep_sims")
  progress <- check_flag(progress, "progress", null_ok = TRUE)
  if (!is.null(profile_points)) profile_points <- check_count(profile_points, "profile_points", 2L)
  budget <- memory_budget(memory_mb)
  column <- label
  if (method == "Kmult") traits <- landmark_matrix(traits)
  # The species x trait matrix from here on (a tree set hands it to each tree).
  traits <- species_values(traits, species, "traits", column, tip_labels_of(tree))
  if (method == "Kmult" && !is.null(se)) tw_stop("se applies to K and lambda; K_mult takes no measurement error.")
  se <- errors_frame(se, traits, species, column)
  if (method == "lambda" && !is.null(se) && lambda_test == "bootstrap") {
    tw_stop("the bootstrap of lambda needs traits without se; use lambda_test = \"chisq\" with se.")
  }
  if (method == "K" && keep_sims) {
    check_memory(8 * (nsim + 1) * ncol(traits), budget,
                 sprintf("keeping the %s simulated K of each trait (keep_sims = TRUE)",
                         format_count(nsim + 1)),
                 "use keep_sims = FALSE or fewer simulations")
  }
  if (is_tree_set(tree)) {
    args <- caller_args(match.call(), environment(), "traits", "species")
    return(over_trees("phylo_signal", tree, args,
                      switch(method, K = "Blomberg's K", lambda = "Pagel's lambda",
                             Kmult = "Multivariate K")))
  }
  check_tree(tree)
  if (method != "lambda") tree <- positive_tree(tree, if (method == "K") "K" else "K_mult")
  tree <- scale_lengths(tree)
  if (method == "Kmult") {
    return(kmult_signal(tree, traits, nsim, threads, keep_sims, budget, progress, column))
  }
  frame <- match_species(tree, traits, "traits")
  # The exponents travel beside X: attached to it, they would cost K a copy
  # of the whole matrix; lambda keeps them on X for plot().
  exponent <- trait_exponents(frame)
  X <- times_pow2_columns(frame, exponent)
  if (method == "lambda") attr(X, "trait_exponent") <- exponent
  SE <- match_errors(se, X, exponent)
  groups <- na_groups(X)
  short <- groups$n_keep < 3L
  if (any(short)) {
    bad <- colnames(X)[unlist(groups$columns[short])]
    tw_stop("trait ", first_few(bad), " has fewer than 3 species with values after dropping ",
            "NA; ", method, " needs at least 3.")
  }
  if (method == "K") {
    constant <- constant_columns(X)
    if (any(constant)) {
      tw_stop("trait ", first_few(colnames(X)[constant]), " is constant; K is undefined ",
              "for a trait without variation.")
    }
  }
  work <- if (method == "K") as.double(nrow(X)) * (nsim + 1) * ncol(X) else
    as.double(nrow(X)) * ncol(X) * 200
  show <- show_progress(progress, work)

  if (method == "lambda" && lambda_test == "auto") {
    lambda_test <- if (is.null(SE) && sum(as.double(groups$n_keep)) * nsim <= 1e5) "bootstrap" else "chisq"
  }
  parts <- vector("list", groups$n_group)
  for (g in seq_len(groups$n_group)) {
    keep <- seq_len(nrow(X)) %in% groups$keep[[g]]
    sub <- prune_to(tree, keep)
    # One group of every trait on every tip (no NA) is X itself.
    whole <- length(groups$columns[[g]]) == ncol(X) && identical(sub$tip.label, rownames(X))
    Xg <- if (whole) X else X[sub$tip.label, groups$columns[[g]], drop = FALSE]
    SEg <- if (!is.null(SE)) SE[sub$tip.label, groups$columns[[g]], drop = FALSE]
    compiled <- .Call(`_tarnwick_compile_tree_cpp`, sub$edge, sub$edge.length, length(sub$tip.label))
    parts[[g]] <- if (method == "K") {
      k_permutation_test(compiled, Xg, nsim, threads, keep_sims, budget,
                         chunks = if (show) min(20L, nsim + 1L) else 1L,
                         label = if (show) sprintf("K of %d trait%s", ncol(Xg),
                                                   if (ncol(Xg) == 1L) "" else "s"),
                         SE = SEg)
    } else {
      part <- lambda_fit(compiled, Xg, profile_points, threads, show, budget, SE = SEg)
      if (lambda_test == "bootstrap") lambda_bootstrap(part, compiled, nsim, threads, budget) else part
    }
  }
  res <- assemble_signal(method, parts, groups, colnames(X), nsim, frame, tree)
  # What plot() needs to compute a profile that was not asked for: the
  # matched, scaled data (kept, not copied).
  if (method == "lambda" && is.null(profile_points)) {
    res$profile_source <- list(tree = tree, X = X, SE = SE)
  }
  # K's rate and log-likelihood with error are in the same units as lambda's.
  if (method == "lambda" || !is.null(SE)) {
    res <- lambda_in_units(res, exponent, attr(tree, "length_exponent"))
  }
  if (method == "lambda") {
    res$test <- lambda_test
    res$nsim <- if (lambda_test == "bootstrap") nsim
    res$likelihood <- "ML"
    if (lambda_test == "bootstrap") {
      null <- vector("list", ncol(X))
      for (g in seq_along(parts)) null[groups$columns[[g]]] <- list(parts[[g]]$null_LR)
      res$null_LR <- stats::setNames(null, colnames(X))
    }
  }
  res
}

# The traits of X grouped by the species they were observed on (as the
# compiled grouping of the presence masks gives them). Without NA there is
# one group of every trait, found from one column instead of a mask per trait.
na_groups <- function(X) {
  if (anyNA(X)) return(.Call(`_tarnwick_group_na_masks_cpp`, !is.na(X)))
  groups <- .Call(`_tarnwick_group_na_masks_cpp`, matrix(TRUE, nrow(X), 1L))
  groups$group_id <- rep.int(1L, ncol(X))
  groups$columns <- list(seq_len(ncol(X)))
  groups$count <- ncol(X)
  groups
}

# Columns of X whose observed values are all equal. Rows are read one at a
# time for the columns that have not varied yet, which are few after the
# first rows of real data.
constant_columns <- function(X) {
  first <- X[1L, ]
  left <- seq_len(ncol(X))
  for (i in seq_len(nrow(X))[-1L]) {
    if (!length(left)) break
    v <- X[i, left]
    f <- first[left]
    unseen <- is.na(f)
    first[left[unseen]] <- v[unseen]
    left <- left[unseen | is.na(v) | v == f]
  }
  seq_len(ncol(X)) %in% left
}

# Permutation test of K for every column of X on one compiled tree. The
# nsim + 1 arrangements (the observed first) are split into `chunks`
# consecutive runs: each run continues R's random stream where the last
# stopped, so exceedance counts and simulated K equal those of one call.
k_permutation_test <- function(compiled, X, nsim, threads, keep_sims, budget, chunks = 1L,
                               label = NULL, SE = NULL) {
  n_tip <- nrow(X)
  total <- nsim + 1L
  # Pre-drawn shuffles take 4 bytes per tip each; fused blocks take the
  # rest of the budget through the routine's own option.
  sim_chunk <- as.integer(max(1, min(total, floor(budget / 2 / (4 * n_tip)))))
  old <- options(tarnwick.k_block_memory_mb = max(1, budget / 4 / 1048576))
  on.exit(options(old), add = TRUE)
  bounds <- unique(round(seq(0, total, length.out = chunks + 1L)))
  count <- numeric(ncol(X))
  sims <- if (keep_sims) vector("list", length(bounds) - 1L)
  bar <- if (!is.null(label)) cli::cli_progress_bar(label, total = total)
  for (i in seq_len(length(bounds) - 1L)) {
    m <- as.integer(bounds[i + 1L] - bounds[i])
    res <- if (is.null(SE)) {
      .Call(`_tarnwick_fast_k_tree_permutation_cpp`, compiled, X, m, NULL, 64L, keep_sims,
              i == 1L, threads, min(sim_chunk, m))
    } else {
      .Call(`_tarnwick_me_k_permutation_cpp`, compiled, X, SE, m, i == 1L, keep_sims, threads)
    }
    if (i == 1L) {
      observed <- res$K
      fitted <- res[c("sigma2", "logLik")]
      if (!is.null(SE)) warn_exact_tips(res$exact_tips, X)
    }
    count <- count + res$exceedance_count
    if (keep_sims) sims[[i]] <- res$sim_K
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = bounds[i + 1L])
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  finite <- is.finite(observed)
  # The count includes the observed arrangement.
  test <- mc_p(count - 1, nsim)
  c(list(K = observed, P = ifelse(finite, test$P, NA_real_),
         MCSE_P = ifelse(finite, test$MCSE_P, NA_real_),
         sims = if (keep_sims) do.call(rbind, sims)), if (!is.null(SE)) fitted)
}

# Lambda fits of the columns of X on one compiled tree, in chunks of traits:
# small enough for the memory budget (the engine keeps a few extended
# precision values per node and trait), and about twenty when a progress bar
# follows them. Traits are fitted independently, so chunks change nothing.
# Without profile_points no profile is kept; without se none is computed
# either (with se its 51 default points are also where the search is
# checked, so they are still computed and the fit stays the same).
lambda_fit <- function(compiled, X, profile_points, threads, show, budget = 512 * 1048576,
                       SE = NULL) {
  p <- ncol(X)
  profile <- !is.null(profile_points)
  if (!profile) profile_points <- if (is.null(SE)) 2L else 51L
  fits_budget <- max(1, floor(budget / (128 * compiled$n_total)))
  per_call <- min(p, fits_budget, if (show) max(1L, ceiling(p / 20)) else p)
  chunks <- split(seq_len(p), ceiling(seq_len(p) / per_call))
  bar <- if (show) cli::cli_progress_bar("lambda", total = p)
  fits <- lapply(unname(chunks), function(cols) {
    fit <- if (is.null(SE)) {
      .Call(`_tarnwick_fast_lambda_tree_optimize_cpp`, compiled, X[, cols, drop = FALSE], NULL,
              TRUE, profile, profile_points, 64L, threads, 1e-8)
    } else {
      .Call(`_tarnwick_me_lambda_fit_cpp`, compiled, X[, cols, drop = FALSE], SE[, cols, drop = FALSE],
              profile_points, threads, 1e-8)
    }
    if (!is.null(bar)) cli::cli_progress_update(id = bar, inc = length(cols))
    fit
  })
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  pick <- function(name) unlist(lapply(fits, `[[`, name), use.names = FALSE)
  lambda <- pick("lambda")
  logLik <- pick("logLik")
  # Each call adds its traits' optima to the shared profile grid; a trait's
  # profile keeps the equally spaced points and its own optimum, so that it
  # does not depend on which traits shared its call.
  upper <- fits[[1L]]$max_lambda
  step <- upper / (profile_points - 1L)
  profiles <- if (profile) vector("list", p)
  j <- 0L
  for (fit in if (profile) fits) {
    at <- fit$profile_lambda
    on_grid <- abs(at / step - round(at / step)) < 1e-9
    for (col in seq_len(ncol(fit$profile_logLik))) {
      j <- j + 1L
      prof <- data.frame(lambda = c(at[on_grid], lambda[j]),
                         logLik = c(fit$profile_logLik[on_grid, col], logLik[j]))
      prof <- prof[!is.na(prof$lambda), ]
      prof <- prof[order(prof$lambda), ]
      profiles[[j]] <- prof[!duplicated(prof$lambda), , drop = FALSE]
      rownames(profiles[[j]]) <- NULL
    }
  }
  status <- pick("status")
  tied <- unlist(lapply(fits, `[[`, "tied_tips"), recursive = FALSE)
  for (j in which(!vapply(tied, is.null, TRUE))) {
    status[j] <- sprintf(paste("unbounded: the likelihood grows without limit as lambda approaches",
                               "upper (%s), where the terminal branches of sister tips %s vanish and",
                               "their values are identical"),
                         format(upper, digits = 6), paste(rownames(X)[tied[[j]]], collapse = " and "))
  }
  exact <- unlist(lapply(fits, `[[`, "exact_tips"), recursive = FALSE)
  for (j in which(!vapply(exact, is.null, TRUE))) {
    status[j] <- paste("unbounded:", exact_tips_message(rownames(X)[exact[[j]]]))
  }
  P <- pick("P")
  c(list(lambda = lambda, logLik = logLik, logLik0 = pick("logLik0"),
         LR = pick("LR"), P = P, MCSE_P = rep(NA_real_, p), P_chisq = P,
         P_mixture = ifelse(pick("LR") > 0, P / 2, 1), status = status, upper = upper,
         peaks = pick("peaks"), profiles = profiles),
    if (!is.null(SE)) list(sigma2 = pick("sigma2")))
}

# Parametric bootstrap of the likelihood-ratio test of lambda = 0 for the
# traits of one fit on `compiled`. Under lambda = 0 the tips are independent
# with variances sigma2 times their root distances; LR does not depend on
# the mean nor on sigma2, so the simulated traits are standard normals
# scaled by the root distances, and one set serves every trait. The draws
# are made here, chunk after chunk; the refits of the chunks go to the
# future workers when a plan has more than one, with the same results.
lambda_bootstrap <- function(part, compiled, nsim, threads, budget) {
  n <- compiled$n_tip
  scale <- sqrt(compiled$root_distance[seq_len(n)])
  per_call <- as.integer(max(1, min(nsim, floor(budget / 4 / (8 * n + 128 * compiled$n_total)))))
  sizes <- diff(unique(c(seq(0L, nsim, by = per_call), nsim)))
  refit <- function(Y) {
    .Call(`_tarnwick_fast_lambda_tree_optimize_cpp`, compiled, Y, NULL, TRUE, FALSE, 2L, 64L, threads,
            1e-8)$LR
  }
  parallel <- length(sizes) > 1L && requireNamespace("future.apply", quietly = TRUE) &&
    future::nbrOfWorkers() > 1L
  null <- if (parallel) {
    sims <- lapply(sizes, function(m) matrix(stats::rnorm(n * m), n) * scale)
    unlist(future.apply::future_lapply(sims, refit, future.seed = NULL))
  } else {
    unlist(lapply(sizes, function(m) refit(matrix(stats::rnorm(n * m), n) * scale)))
  }
  null <- null[!is.na(null)]
  m <- length(null)
  # Exceedance up to rounding, so that an observed LR of 0 counts every
  # simulated 0.
  count <- vapply(part$LR, function(lr) sum(null >= lr - sqrt(.Machine$double.eps) * max(1, lr)), 0)
  test <- mc_p(count, m)
  part$P <- ifelse(is.na(part$LR), NA_real_, test$P)
  part$MCSE_P <- ifelse(is.na(part$LR), NA_real_, test$MCSE_P)
  part$null_LR <- null
  part
}

# One row per trait, in the order of the traits, from the per-group parts:
# each column is filled group by group at its traits' positions, and the
# table is made once.
assemble_signal <- function(method, parts, groups, names, nsim, frame, tree) {
  p <- length(names)
  n <- groups$n_keep[groups$group_id]
  fields <- if (method == "K") c("K", "P", "MCSE_P") else
    c("lambda", "logLik", "logLik0", "LR", "P", "MCSE_P", "P_chisq", "P_mixture", "upper",
      "peaks", "status")
  with_se <- !is.null(parts[[1L]]$sigma2)
  if (with_se) fields <- c(fields, if (method == "K") c("sigma2", "logLik") else "sigma2")
  columns <- lapply(stats::setNames(fields, fields), function(f) {
    vector(typeof(parts[[1L]][[f]]), p)
  })
  extra <- vector("list", p)
  for (g in seq_along(parts)) {
    part <- parts[[g]]
    at <- groups$columns[[g]]
    for (f in fields) {
      # upper is one value per group: its tree's bound.
      columns[[f]][at] <- if (f == "upper") rep(part$upper, length(at)) else part[[f]]
    }
    extra[at] <- if (method == "K") {
      if (!is.null(part$sims)) matrix_columns(part$sims) else list(NULL)
    } else {
      if (!is.null(part$profiles)) part$profiles else list(NULL)
    }
  }
  # The columns are plain vectors of one length: the frame is put together
  # directly, without data.frame()'s checks and conversions of each column.
  table <- structure(c(list(trait = names, n = n), columns), class = "data.frame",
                     row.names = .set_row_names(p))
  names(extra) <- names
  structure(list(method = method, table = table,
                 sims = if (method == "K") extra,
                 profiles = if (method == "lambda" && !is.null(parts[[1L]]$profiles)) extra,
                 nsim = if (method == "K") nsim, n_tips = length(tree$tip.label),
                 se = "sigma2" %in% names(parts[[1L]]),
                 missing = stats::setNames(length(tree$tip.label) - n, names)),
            class = "tarnwick_signal")
}

#' @rdname phylo_signal
#' @param x,object An object of class `tarnwick_signal`.
#' @param digits Significant digits printed.
#' @param n Traits printed (the first `n`); `as.data.frame()` has them all.
#' @param ... Passed on by the generic functions; graphical parameters for
#'   `plot`.
#' @export
print.tarnwick_signal <- function(x, digits = 4, n = 20L, ...) {
  n <- check_count(n, "n", 1L)
  tab <- x$table
  if (x$method == "K") {
    cat(sprintf("Blomberg's K: permutation test, %d shuffles of the tip values plus the observed arrangement\n",
                x$nsim))
    cat("  null: no phylogenetic signal (values exchangeable among the tips); P = share of K >= observed\n")
    shown <- tab[c("trait", "n", "K", "P", "MCSE_P", if (isTRUE(x$se)) c("sigma2", "logLik"))]
  } else {
    boot <- identical(x$test, "bootstrap")
    cat("Pagel's lambda: maximum likelihood (ML; logLik with lambda, mean and rate, logLik0 at lambda = 0)\n")
    cat("  null: lambda = 0 (independent tips, variance proportional to root-to-tip distance)\n")
    cat(if (boot) sprintf("  P: parametric bootstrap, %d simulations under the fitted lambda = 0 model\n", x$nsim) else
      "  P: chi-square with 1 df (conservative); P_mixture: 50:50 mixture of chi-square 0 and 1 df\n")
    cols <- c("trait", "n", "lambda", if (isTRUE(x$se)) "sigma2", "logLik", "logLik0", "LR", "P",
              if (boot) c("MCSE_P", "P_chisq"), "P_mixture")
    shown <- tab[intersect(cols, names(tab))]
    shown$lambda <- round(shown$lambda, 4)
    shown[c("logLik", "logLik0", "LR")] <- round(shown[c("logLik", "logLik0", "LR")], 3)
    for (p in intersect(c("P", "MCSE_P", "P_chisq", "P_mixture"), names(shown))) {
      shown[[p]] <- signif(shown[[p]], 3)
    }
    if (any(tab$status != "ok")) shown$status <- tab$status
  }
  if (isTRUE(x$se)) {
    cat("  with measurement error: covariance sigma2 C", if (x$method == "lambda") "(lambda)",
        " + diag(se^2), sigma2 by maximum likelihood\n", sep = "")
  }
  cat(sprintf("  %d tips in the tree; species per trait as in column n\n", x$n_tips))
  dropped <- x$missing[x$missing > 0]
  if (length(dropped)) {
    shown_na <- utils::head(dropped, 6L)
    cat("  tips without a value (NA or absent from the data), dropped trait by trait: ",
        paste(names(shown_na), shown_na, collapse = ", "),
        if (length(dropped) > 6L) sprintf(" and %d more traits", length(dropped) - 6L), "\n", sep = "")
  }
  shown <- format(shown, digits = digits)
  if ("MCSE_P" %in% names(shown)) shown <- mark_p_floor(shown, tab$P, tab$MCSE_P, x$nsim + 1)
  print_rows(shown, n)
  p_floor_note(shown, if (x$method == "K") "shuffle" else "simulation")
  if (x$method == "lambda" && any(tab$peaks > 1L, na.rm = TRUE)) {
    cat("  likelihood with more than one peak on [0, upper] (the highest is reported): ",
        first_few(tab$trait[!is.na(tab$peaks) & tab$peaks > 1L]), "\n", sep = "")
  }
  invisible(x)
}

#' @rdname phylo_signal
#' @export
summary.tarnwick_signal <- function(object, ...) {
  structure(list(fit = object, significant = sum(object$table$P < 0.05, na.rm = TRUE)),
            class = "summary.tarnwick_signal")
}

#' @export
print.summary.tarnwick_signal <- function(x, n = 20L, ...) {
  print(x$fit, n = n)
  cat(sprintf("  %d of %d traits with P < 0.05\n", x$significant, nrow(x$fit$table)))
  if (!is.null(x$fit$sims) && length(x$fit$sims) && !is.null(x$fit$sims[[1L]])) {
    q <- t(vapply(x$fit$sims, function(s) stats::quantile(s[-1L], c(0.05, 0.5, 0.95)),
                  numeric(3)))
    cat("  null K quantiles (5%, 50%, 95%):\n")
    print_rows(round(q, 4), n, rest = "$sims holds every null")
  }
  invisible(x)
}

#' @rdname phylo_signal
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_signal <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname phylo_signal
#' @param trait For `plot` and `logLik`, the trait (name or number).
#' @param null For `logLik`, the lambda = 0 model instead of the fitted one.
#' @export
logLik.tarnwick_signal <- function(object, trait = 1L, null = FALSE, ...) {
  if (object$method != "lambda") {
    tw_stop("logLik() needs a fit of Pagel's lambda (method = \"lambda\"); K has no likelihood.")
  }
  null <- check_flag(null, "null")
  row <- object$table[match(trait_name(object$table$trait, trait), object$table$trait), ]
  structure(if (null) row$logLik0 else row$logLik, df = if (null) 2L else 3L, nobs = row$n,
            method = "ML",
            model = if (null) "lambda = 0 (mean, rate)" else "Pagel's lambda (lambda, mean, rate)",
            class = "logLik")
}

#' @rdname phylo_signal
#' @param trait For `plot`, the trait (name or number) to draw.
#' @export
plot.tarnwick_signal <- function(x, trait = 1L, ...) {
  row <- x$table[match(trait_name(x$table$trait, trait), x$table$trait), ]
  if (x$method == "K") {
    sims <- x$sims[[row$trait]]
    if (is.null(sims)) tw_stop("the simulated K were not kept; rerun with keep_sims = TRUE.")
    plot_null(sims[-1L], row$K, xlab = "K under the permutation null",
              main = sprintf("%s: K = %.3g, P = %.3g", row$trait, row$K, row$P), ...)
  } else {
    prof <- x$profiles[[row$trait]]
    if (is.null(prof)) prof <- lambda_profile(x, row$trait)
    # The informative part of a profile is near its top: the 95% interval
    # lies within 1.92 log-likelihood units of the maximum, so a few far
    # lower points (lambda near 0 on a strongly structured trait) are cut
    # off rather than flattening the curve; a profile that is steep
    # throughout keeps three quarters of its points in view.
    ll <- prof$logLik[is.finite(prof$logLik)]
    top <- max(c(ll, row$logLik), na.rm = TRUE)
    cut <- top - stats::qchisq(0.95, 1) / 2
    low <- max(min(ll), top - max(10, top - stats::quantile(ll, 0.25, names = FALSE)))
    graphics::plot(prof$lambda, prof$logLik, type = "l", xlab = "lambda", ylab = "log-likelihood",
                   ylim = c(low, top + 0.05 * (top - low)),
                   main = sprintf("%s: lambda = %.3g, P %s", row$trait, row$lambda,
                                  format_p(row$P)), ...)
    graphics::abline(v = row$lambda, col = "firebrick", lty = 2)
    graphics::abline(h = cut, col = "grey50", lty = 3)
    graphics::legend("bottomright", c("estimate", "95% interval: within 1.92 of the maximum"),
                     col = c("firebrick", "grey50"), lty = c(2, 3), bty = "n", cex = 0.85)
  }
  invisible(x)
}

# The likelihood profile of one trait of a lambda fit made without one: the
# trait is fitted again on its species with `points` equally spaced points,
# and the reported estimate replaces the refit's (in the units given).
lambda_profile <- function(fit, trait, points = 51L) {
  src <- fit$profile_source
  if (is.null(src)) {
    tw_stop("this fit has no likelihood profile; rerun phylo_signal() with profile_points.")
  }
  j <- match(trait, colnames(src$X))
  keep <- !is.na(src$X[, j])
  sub <- prune_to(src$tree, keep)
  compiled <- .Call(`_tarnwick_compile_tree_cpp`, sub$edge, sub$edge.length, length(sub$tip.label))
  X <- src$X[sub$tip.label, j, drop = FALSE]
  SE <- if (!is.null(src$SE)) src$SE[sub$tip.label, j, drop = FALSE]
  refit <- lambda_fit(compiled, X, points, 1L, FALSE, memory_budget(NULL), SE = SE)
  prof <- refit$profiles[[1L]]
  step <- refit$upper / (points - 1L)
  prof <- prof[abs(prof$lambda / step - round(prof$lambda / step)) < 1e-9, , drop = FALSE]
  shift <- sum(keep) * attr(src$X, "trait_exponent")[j] * log(2)
  prof$logLik <- prof$logLik + shift
  row <- fit$table[fit$table$trait == trait, ]
  if (is.finite(row$lambda)) prof <- rbind(prof, data.frame(lambda = row$lambda, logLik = row$logLik))
  prof <- prof[order(prof$lambda), , drop = FALSE]
  prof <- prof[!duplicated(prof$lambda), , drop = FALSE]
  rownames(prof) <- NULL
  prof
}
