# Discrete-trait tests whose Mk transition rates are nuisance parameters:
# a prepared workspace holding the observed pattern and a bank of simulated
# patterns (with their proposal log-densities and upper-tail flags), and
# verified bounds on the importance-sampling p-value over a box of rates.
# Tips are matched by name and stored in tip order; states are 1-based
# codes into the sorted levels; rate number r refers to the cells of the
# rate index equal to r (row = from-state, column = to-state).

#' Prepare a nuisance-rate test of a discrete character
#'
#' Holds an observed discrete character, a bank of patterns simulated from a
#' proposal distribution, bounds on the proposal's log-density of every
#' pattern and the flags that say which simulated patterns lie in the upper
#' tail of the test statistic, so that [rate_box_bound()] can bound the
#' p-value of the test over boxes of Mk transition rates.
#'
#' The test is importance sampling: at transition rates q, each pattern
#' weighs its likelihood under q divided by its proposal density, and the
#' p-value is the share of the total weight that falls on upper-tail
#' patterns. The observed pattern belongs to the bank (as its first pattern,
#' always in the tail), so the p-value is never 0. The rates are not known;
#' [rate_box_bound()] bounds the p-value over every rate vector of a box at
#' once.
#'
#' Tips are matched by name: species of `traits` missing from the tree are
#' dropped with a message, tips without a value of `traits` are missing (NA) in
#' the observed pattern, and `bank` needs a row for every tip (NA marks a
#' missing state).
#'
#' @param tree A rooted, fully bifurcating `ape` `phylo` with strictly
#'   positive branch lengths.
#' @param traits The observed character: a factor, character, logical or
#'   whole-number vector named by tip label (or a one-column data frame
#'   with species as row names).
#' @param bank The simulated patterns: a matrix with one row per tip (row
#'   names are tip labels) and one column per simulated pattern, holding
#'   states coded as in `traits`.
#' @param proposal Bounds on the natural-log proposal density of each
#'   pattern, the observed one first and then the columns of `bank`: a
#'   matrix with two columns (lower, upper) and `ncol(bank) + 1` rows, or a
#'   vector of `ncol(bank) + 1` exact values.
#' @param tail Logical, one per column of `bank`: whether that pattern's
#'   statistic is at least as extreme as the observed one.
#' @param model `"ER"` (equal rates, any number of states from 2 to 8), or
#'   for three states `"ARD"` (six free rates, numbered as `ape::ace`
#'   numbers them: the off-diagonal cells in column-major order) or a 3 x 3
#'   rate index matrix
#'   whose off-diagonal cells number the rates 1, 2, ... (cells with the
#'   same number share a rate; rows are from-states, columns to-states).
#' @param levels The states in order (default: the sorted states seen in `traits`
#'   and `bank`). Give them when a state may be absent from the data.
#' @param x Former name of `traits`, still accepted with a warning.
#' @return An object of class `tarnwick_nuisance`: the workspace `handle`,
#'   the `tip_labels`, the state `levels`, the `model` name and its
#'   `rate_index`, the number of rates `n_rates`, the number of patterns
#'   `n_patterns` (observed one included) and `diagnostics` of the bank
#'   (upper-tail and non-tail counts, states in the observed pattern,
#'   non-tail copies of the observed pattern, and, for three states, the
#'   states that no observed or non-tail pattern shows together with
#'   another state). It holds native memory that is freed when it is
#'   garbage collected; it cannot be saved and restored.
#' @template ref-mk
#' @seealso [rate_box_bound()]
#' @examples
#' set.seed(1)
#' tree <- ape::rtree(12)
#' q0 <- 0.5                                 # rate of the proposal
#' sim <- function() ape::rTraitDisc(tree, model = "ER", rate = q0, k = 2,
#'                                   states = c("a", "b"))
#' x <- sim()
#' bank <- sapply(1:60, function(i) as.character(sim()[tree$tip.label]))
#' rownames(bank) <- tree$tip.label
#' # statistic: pairs of close tips in the same state
#' close <- ape::cophenetic.phylo(tree) < 0.8
#' stat <- function(s) sum(outer(s, s, "==") & close)
#' tail <- apply(bank, 2, stat) >= stat(x[tree$tip.label])
#' # The bank was simulated at rate q0, so its proposal log-density is the
#' # log-likelihood at q0, which the bound of a one-point box encloses.
#' ws0 <- nuisance_workspace(tree, x, bank, proposal = rep(0, 61), tail = tail)
#' proposal <- rate_box_bound(ws0, q0, q0, log_likelihood = TRUE)$log_likelihood
#' ws <- nuisance_workspace(tree, x, bank, proposal = proposal, tail = tail)
#' ws
#' rate_box_bound(ws, 0.4, 0.6)
#' @export
nuisance_workspace <- function(tree, traits, bank, proposal, tail, model = "ER", levels = NULL, x) {
  former_x()
  check_tree(tree, binary = TRUE, what = "a nuisance-rate test")
  if (any(tree$edge.length <= 0)) {
    tw_stop("tree has branches of length 0; a nuisance-rate test needs strictly positive ",
            "branch lengths.")
  }
  tips <- tree$tip.label
  n_tip <- length(tips)
  frame <- as_species_frame(traits, arg = "traits", column = "traits")
  if (ncol(frame) != 1L) {
    tw_stop("traits must hold one character: a vector named by tip label, or a data frame or ",
            "matrix with one column and species as row names.")
  }
  observed <- match_species(tree, frame, arg = "traits")[[1L]]
  bank <- nuisance_bank(bank, tips)
  n_sim <- ncol(bank)

  if (!is.null(levels) && (!is.atomic(levels) || !is.null(dim(levels)) || !length(levels) ||
                           length(levels) > 8L || anyNA(levels) || anyDuplicated(levels))) {
    tw_stop("levels must be a vector of the 2 to 8 states (for example c(\"a\", \"b\", \"c\")), ",
            "without NA or repeats.")
  }
  if (is.null(levels)) {
    levels <- if (is.factor(observed)) base::levels(observed) else
      discrete_states(c(observed, c(bank)), arg = "traits and bank")$levels
  }
  k <- length(levels)
  codes <- discrete_states(observed, levels = levels, arg = "traits")$codes
  bank_codes <- discrete_states(c(bank), levels = levels, arg = "bank")$codes
  unknown <- c(unique(as.character(observed)[!is.na(observed) & is.na(codes)]),
               unique(as.character(bank)[!is.na(bank) & is.na(bank_codes)]))
  if (length(unknown)) {
    tw_stop("states ", first_few(unique(unknown)), " are not among the levels (",
            first_few(levels, 8L), ").")
  }
  rate_index <- nuisance_rate_index(model, k)
  equal_rates <- identical(model, "ER")

  proposal <- nuisance_proposal(proposal, n_sim + 1L)
  if (!is.logical(tail) || length(tail) != n_sim || anyNA(tail)) {
    tw_stop("tail must be TRUE or FALSE for each of the ", n_sim, " columns of bank.")
  }
  compiled <- .Call(`_tarnwick_compile_tree_cpp`, tree$edge, tree$edge.length, n_tip)
  patterns <- cbind(codes, matrix(bank_codes, n_tip, n_sim))
  dimnames(patterns) <- NULL
  handle <- .Call(`_tarnwick_heterogeneity_nuisance_prepare_cpp`, compiled, patterns, rate_index,
                    proposal, c(TRUE, tail), equal_rates)
  model <- if (equal_rates) "ER" else if (identical(model, "ARD")) "ARD" else "custom"
  # The handle is shared by reference: what it was prepared for stays on it
  # whatever is done to the list around it.
  attr(handle, "prepared_for") <- list(model = model, n_rates = max(rate_index))
  structure(list(handle = handle, tip_labels = tips, levels = levels, model = model,
                 rate_index = rate_index, n_rates = max(rate_index), n_patterns = n_sim + 1L,
                 diagnostics = attr(handle, "bank_diagnostics")),
            class = "tarnwick_nuisance")
}

# The bank as a character matrix in tip order (rows matched by name).
nuisance_bank <- function(bank, tips) {
  if (is.data.frame(bank)) bank <- as.matrix(bank)
  if (!is.matrix(bank) || !ncol(bank)) {
    tw_stop("bank must be a matrix with one row per tip and one column per simulated pattern.")
  }
  if (is.null(rownames(bank))) {
    tw_stop("bank has no row names; name its rows by tip label (rownames(bank) <- ",
            "tree$tip.label if they are in tip order).")
  }
  if (anyDuplicated(rownames(bank))) {
    tw_stop("bank names some tips more than once (",
            first_few(unique(rownames(bank)[duplicated(rownames(bank))])), ").")
  }
  absent <- setdiff(tips, rownames(bank))
  if (length(absent)) {
    tw_stop("bank has no row for ", count_of(length(absent), "tip"), " of the tree (",
            first_few(absent), "); give a state (or NA) for every tip.")
  }
  extra <- setdiff(rownames(bank), tips)
  if (length(extra)) {
    message(sprintf("%d row%s of bank not in the tree %s dropped (%s).", length(extra),
                    if (length(extra) == 1L) "" else "s", were(extra), first_few(extra)))
  }
  bank[match(tips, rownames(bank)), , drop = FALSE]
}

# The rate index of the model, checked for the workspace: "ER" for any k,
# otherwise three states whose every change has a rate numbered 1..6.
nuisance_rate_index <- function(model, k) {
  if (k < 2L || k > 8L) {
    tw_stop("a nuisance-rate test needs 2 to 8 states; the data have ", count_of(k, "state"),
            if (k < 2L) " (name the states with levels = if one is never observed)" else "",
            ".")
  }
  if (identical(model, "ER")) return(mk_rate_index("ER", k))
  if (!identical(model, "ARD") && !is.matrix(model)) {
    tw_stop("model must be \"ER\", \"ARD\" or a 3 x 3 rate index matrix.")
  }
  if (k != 3L) {
    tw_stop("model \"", if (is.matrix(model)) "custom" else model, "\" needs exactly three ",
            "states; the data have ", k, " (use model = \"ER\" for other numbers of states).")
  }
  idx <- mk_rate_index(model, 3L)
  if (any(idx[row(idx) != col(idx)] == 0L)) {
    tw_stop("every change between two states needs a rate: the off-diagonal cells of the ",
            "rate index must be numbered 1, 2, ..., not 0.")
  }
  if (max(idx) > 6L) tw_stop("the rate index may number at most six rates.")
  idx
}

# Proposal log-density bounds as a B x 2 matrix.
nuisance_proposal <- function(proposal, n) {
  if (is.numeric(proposal) && is.null(dim(proposal)) && length(proposal) == n) {
    proposal <- cbind(proposal, proposal)
  }
  if (!is.numeric(proposal) || !is.matrix(proposal) || ncol(proposal) != 2L ||
      nrow(proposal) != n) {
    tw_stop("proposal must be a two-column matrix (lower, upper) or a vector with one ",
            "value per pattern: ", n, " rows, the observed pattern first and then the ",
            "columns of bank.")
  }
  proposal <- unname(matrix(as.double(proposal), n, 2L))
  if (any(!is.finite(proposal))) {
    tw_stop("proposal must be finite log-densities (an impossible pattern cannot be in ",
            "the bank).")
  }
  if (any(proposal[, 1L] > proposal[, 2L])) {
    tw_stop("proposal has rows whose lower bound exceeds the upper bound (",
            first_few(which(proposal[, 1L] > proposal[, 2L])), ").")
  }
  proposal
}

#' @export
format.tarnwick_nuisance <- function(x, ...) {
  d <- x$diagnostics
  c(sprintf("Nuisance-rate test of a discrete character (%s model, %s, %s)", x$model,
            count_of(length(x$levels), "state"), count_of(x$n_rates, "rate")),
    sprintf("  %d tips; states: %s", length(x$tip_labels), paste(x$levels, collapse = ", ")),
    sprintf("  %d patterns (observed included): %d in the upper tail, %d not",
            x$n_patterns, d$upper_tail_count, d$non_tail_count))
}

#' @export
print.tarnwick_nuisance <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' Verified bounds on a nuisance-rate p-value over a box of rates
#'
#' Bounds the importance-sampling p-value of a [nuisance_workspace()] at
#' once for every vector of transition rates in a box, and decides whether
#' the box lies inside or outside the confidence region of level `gamma`
#' for the rates.
#'
#' At rates q the p-value is the share of the bank's importance weight
#' (likelihood under q divided by proposal density) that falls on
#' upper-tail patterns, the observed one included. `lower` and `upper` are
#' verified bounds: every likelihood is enclosed by outward-rounded interval
#' pruning, so for every rate vector in the box the p-value lies in
#' `[lower, upper]`, whatever the rounding errors. With `correlation` > 0
#' and three states, refinements that use the one rate matrix every branch
#' shares tighten the bounds, which stay verified: Taylor models of the rate
#' matrix (narrow boxes), forest polynomials (boxes whose rates mix fast
#' against the pendant branches; they act on the bounds only with
#' `gamma > 0`), transient enclosures (a fast, wide pair of rates among slow
#' ones) and the mass bound of the bank (which needs no rate information).
#'
#' **`gamma`.** With `gamma = 0` the promise holds at every rate vector of
#' the box, `excluded` is `FALSE` and `included` `TRUE`. With `gamma > 0`
#' the box is tested against the confidence region of the rates made of the
#' rate vectors whose observed likelihood over proposal density is at least
#' `gamma`: `excluded` means that no rate vector of the box is in it (then
#' `lower = upper = 0`), and `included` that every one is. The bounds then
#' promise less: they hold at the rates of the box that the region keeps,
#' that is those not excluded by the `gamma` allowance; rates excluded by
#' it may have p-values outside `[lower, upper]`. When the proposal
#' log-densities are those of a probability distribution over patterns, the
#' region misses the true rates with probability at most `gamma`; so, with
#' the rate space covered by boxes, the largest `upper` over the boxes that
#' are not excluded, plus `gamma`, is a p-value that does not depend on the
#' unknown rates (in the manner of Berger and Boos, 1994).
#'
#' @param workspace A `tarnwick_nuisance` from [nuisance_workspace()].
#' @param rate_lower,rate_upper The box: lower and upper bound of each rate
#'   (one value for `"ER"`, one per rate number of the rate index otherwise;
#'   a single value applies to every rate). Lower bounds are finite and at
#'   least 0 (for `"ER"`, `Inf` is allowed: instantaneous mixing); upper
#'   bounds are at least the lower ones and may be `Inf`.
#' @param gamma Confidence allowance, `0 <= gamma < 1`; 0 switches the
#'   confidence-region decision off.
#' @param correlation Which refinements to try for three states: 0 interval
#'   pruning only; 1 automatic (the Taylor refinement when the box is narrow
#'   enough, else the forest refinement, else the transient one; then the
#'   mass bound); 2 the Taylor refinement whenever the box is finite and not
#'   a single point; 3 the forest refinement only; 4 the transient refinement
#'   and the mass bound. Ignored for `"ER"`.
#' @param boundary_power For boxes with infinite upper rates: the number of
#'   squarings (8 to 30) of the backward-Euler step that encloses the
#'   transition probabilities.
#' @param sharpen Sharpen the interval dot products of the pruning by the
#'   fact that transition probabilities sum to 1 (tighter, a little slower).
#' @param log_likelihood Also return the log-likelihood bounds of every
#'   pattern (this also turns off the shortcut that stops early when the
#'   observed pattern alone excludes the box).
#' @return An object of class `tarnwick_rate_box`: `lower`, `upper`,
#'   `excluded`, `included`, `observed_weight_upper` (upper bound of the
#'   observed pattern's share of the weight), `ESS_lower` (lower bound of the
#'   effective sample size of the weights), `n_unique_patterns`, then, when
#'   asked for, `log_likelihood` (a matrix with columns `lower` and `upper`,
#'   one row per pattern, the observed first) and, for three states with
#'   `correlation` > 0, the diagnostics of the refinements
#'   (`correlation_used`, `correlation_fallback`, ...); and the box:
#'   `rate_lower`, `rate_upper`, `gamma`, `correlation`.
#' @template ref-mk
#' @template ref-bergerboos1994
#' @seealso [nuisance_workspace()]
#' @examples
#' set.seed(2)
#' tree <- ape::rtree(10)
#' sim <- function() ape::rTraitDisc(tree, model = "ER", rate = 1, k = 2)
#' x <- sim()
#' bank <- sapply(1:40, function(i) as.character(sim()[tree$tip.label]))
#' rownames(bank) <- tree$tip.label
#' tail <- apply(bank, 2, function(s) sum(s == "A")) >= sum(x == "A")
#' ws0 <- nuisance_workspace(tree, x, bank, proposal = rep(0, 41), tail = tail)
#' proposal <- rate_box_bound(ws0, 1, 1, log_likelihood = TRUE)$log_likelihood
#' ws <- nuisance_workspace(tree, x, bank, proposal = proposal, tail = tail)
#' rate_box_bound(ws, 0.8, 1.25)
#' b <- rate_box_bound(ws, 0.5, 2, gamma = 0.01)
#' as.data.frame(b)
#' @export
rate_box_bound <- function(workspace, rate_lower, rate_upper, gamma = 0, correlation = 0L,
                           boundary_power = 12L, sharpen = TRUE, log_likelihood = FALSE) {
  if (!inherits(workspace, "tarnwick_nuisance")) {
    tw_stop("workspace must come from nuisance_workspace().")
  }
  prepared <- if (typeof(workspace$handle) == "externalptr") attr(workspace$handle, "prepared_for")
  if (is.null(prepared) || !identical(workspace$model, prepared$model) ||
      !identical(workspace$n_rates, prepared$n_rates)) {
    tw_stop("workspace was changed after nuisance_workspace() made it, or comes from another ",
            "version of tarnwick (its $handle, $model or $n_rates is not what the workspace was ",
            "prepared for); prepare it again with nuisance_workspace().")
  }
  er <- identical(workspace$model, "ER")
  n_rates <- workspace$n_rates
  rate_lower <- box_rates(rate_lower, n_rates, "rate_lower")
  rate_upper <- box_rates(rate_upper, n_rates, "rate_upper")
  bad_lower <- is.na(rate_lower) | rate_lower < 0 | (!er & !is.finite(rate_lower))
  if (any(bad_lower)) {
    tw_stop("rate_lower must be finite and at least 0", if (er) " (or Inf)" else "",
            "; ", offending_rates(rate_lower, bad_lower))
  }
  bad_upper <- is.na(rate_upper) | rate_upper < rate_lower
  if (any(bad_upper)) {
    tw_stop("rate_upper must be at least rate_lower (Inf is allowed); ",
            offending_rates(rate_upper, bad_upper))
  }
  if (!is.numeric(gamma) || length(gamma) != 1L || is.na(gamma) || gamma < 0 || gamma >= 1) {
    tw_stop("gamma must be one number with 0 <= gamma < 1.")
  }
  if (!is.numeric(correlation) || length(correlation) != 1L || !correlation %in% 0:4) {
    tw_stop("correlation must be one of 0, 1, 2, 3 and 4.")
  }
  if (!is.numeric(boundary_power) || length(boundary_power) != 1L ||
      !boundary_power %in% 8:30) {
    tw_stop("boundary_power must be a whole number from 8 to 30.")
  }
  sharpen <- check_flag(sharpen, "sharpen")
  log_likelihood <- check_flag(log_likelihood, "log_likelihood")
  # The three-state routine takes six rates; numbers the index does not use
  # are never read.
  pad <- if (er) 0L else 6L - n_rates
  out <- tryCatch(
    .Call(`_tarnwick_heterogeneity_nuisance_box_cpp`, workspace$handle, c(rate_lower, rep(0, pad)),
            c(rate_upper, rep(0, pad)), as.double(gamma), log_likelihood,
            as.integer(boundary_power), sharpen, as.integer(correlation)),
    error = function(e) {
      if (identical(conditionMessage(e), "released nuisance workspace")) {
        tw_stop("workspace is no longer available (it was saved and restored, or released); ",
                "prepare it again with nuisance_workspace().")
      }
      stop(e)
    })
  out$rate_lower <- rate_lower
  out$rate_upper <- rate_upper
  out$gamma <- gamma
  out$correlation <- as.integer(correlation)
  structure(out, class = "tarnwick_rate_box")
}

# The rates a box check refused, by number with the value given for each.
offending_rates <- function(r, bad) {
  i <- which(bad)
  given <- paste(utils::head(r[i], 5L), collapse = ", ")
  if (length(i) == 1L) paste0("rate ", i, " (given as ", given, ") is not.") else
    paste0("rates ", first_few(i), " are not (given as ", given, if (length(i) > 5L) ", ...", ").")
}

box_rates <- function(r, n, name) {
  if (!is.numeric(r) || !length(r) %in% c(1L, n)) {
    tw_stop(name, " must be numeric with ", count_of(n, "value"), " (one per rate)",
            if (n > 1L) " or one value for all" else "", ".")
  }
  as.double(rep_len(r, n))
}

#' @export
format.tarnwick_rate_box <- function(x, digits = 4, ...) {
  box <- paste0("[", format(x$rate_lower, digits = digits), ", ",
                format(x$rate_upper, digits = digits), "]", collapse = " x ")
  status <- if (x$excluded) "excluded from" else if (x$included) "inside" else
    "not certainly inside"
  c(sprintf("Rate box %s%s", box, if (x$gamma > 0) sprintf(", gamma = %g", x$gamma) else ""),
    sprintf("  p-value in [%s, %s]", format(x$lower, digits = digits),
            format(x$upper, digits = digits)),
    if (x$gamma > 0) sprintf("  box %s the confidence region", status),
    sprintf("  effective sample size >= %s; observed weight share <= %s",
            format(x$ESS_lower, digits = digits),
            format(x$observed_weight_upper, digits = digits)))
}

#' @export
print.tarnwick_rate_box <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
as.data.frame.tarnwick_rate_box <- function(x, row.names = NULL, optional = FALSE, ...) {
  n <- length(x$rate_lower)
  rates <- stats::setNames(as.list(c(x$rate_lower, x$rate_upper)),
                           c(paste0("rate_lower_", seq_len(n)), paste0("rate_upper_", seq_len(n))))
  scalar <- vapply(x, function(v) is.atomic(v) && length(v) == 1L && is.null(dim(v)), TRUE)
  scalar[c("rate_lower", "rate_upper")] <- FALSE
  data.frame(rates, x[scalar], row.names = row.names, check.names = FALSE)
}
