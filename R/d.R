# Exported D statistic of a binary trait (Fritz and Purvis 2010): the sum of
# sister-clade differences of the observed states against two nulls, tip
# states shuffled at random and states thresholded from Brownian motion on
# the tree. D is computed from the simulated sums here and nowhere else.

#' D statistic of a binary trait
#'
#' Measures phylogenetic signal of a binary trait by the D statistic of
#' Fritz and Purvis (2010), as `caper::phylo.d` does:
#' D = (observed - mean Brownian) / (mean random - mean Brownian), where the
#' sums of sister-clade differences are simulated under two nulls. D near 1
#' means a random pattern, D near 0 a pattern as clumped as a Brownian
#' threshold trait; D can fall below 0 or above 1.
#'
#' P values: `P_random` is the share of random sums below the observed sum
#' (the chance of so clumped a pattern without signal); `P_brownian` is the
#' share of Brownian sums above it (the chance of so scattered a pattern under
#' Brownian motion).
#'
#' On a polytomy the sum takes the distance of every child from the
#' children's weighted mean, as `caper::phylo.d` does, and both nulls run on
#' the same tree. Zero-length internal branches are read as polytomies,
#' unrooted trees from their basal node, and D does not depend on the units
#' of the branch lengths: see [tree_conventions].
#'
#' @param tree An `ape` `phylo` with branch lengths, or a tree set
#'   (`multiPhylo` or list of `phylo`, see [tree_sets]). Polytomies and
#'   unrooted trees are taken ([tree_conventions]).
#'   The tree may also come with its data, as a `comparative.data` (caper)
#'   or a `treedata()` (geiger) result: `traits` may then be left out (all of
#'   its data; for one character, its only column) or name columns of its `$data`.
#' @param traits The binary trait, named by tip label, or a one-column data frame
#'   with species as row names: numbers 0 and 1 (or any two whole numbers),
#'   a logical, a factor or a character vector with two states.
#' @param nsim Simulations of each null.
#' @param species For a data frame `traits`, the name of its species column.
#'   Without row names or `species`, the column named `species` is used, else
#'   the one whose values are tip labels (said in a message).
#' @param threads Worker threads for summing the simulations.
#' @param keep_sims Keep the simulated sums (needed by `plot`).
#' @param progress Show a progress bar; by default when R is interactive and
#'   the run is long.
#' @param state1 The state of `traits` that counts as 1 (present, derived). By
#'   default `TRUE` for a logical, 1 for numbers 0 and 1 (else the larger of
#'   the two numbers), the second level of a factor, and the second of two
#'   strings in sorted order (the second level `factor()` would make). D is
#'   the same whichever state counts as 1, up to simulation noise; `print`
#'   names it.
#' @details The simulations run in chunks of 256 (fewer, down to 32, on trees
#'   of more than 65,536 tips, so that a chunk stays near 512 MiB); the chunk
#'   size fixes the order of the random draws, so it depends on the tree
#'   alone and `set.seed()` reproduces a result whatever `threads` is.
#' @param x Former name of `traits`, still accepted with a warning.
#' @return An object of class `tarnwick_d`: `D`, `observed`, `mean_random`,
#'   `mean_brownian`, `P_random`, `P_brownian`, `nsim`, `n` (species used),
#'   `n_state1`, `state1` and `state0` (the states counted as 1 and 0, as
#'   text), the `trait`'s name, `dropped` (tips of the tree without a value),
#'   and with `keep_sims` the simulated sums
#'   `random` and `brownian`.
#' @template ref-fritz2010
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' set.seed(1)
#' d <- phylo_d(tree, traits["habitat_binary"])
#' d
#' plot(d)
#' @export
phylo_d <- function(tree, traits, nsim = 999, species = NULL, threads = 1L, keep_sims = TRUE,
                    progress = NULL, state1 = NULL, x) {
  label <- former_x()
  both <- tree_and_data(tree, if (!missing(traits)) traits, "traits", "phylo_d()")
  tree <- both$tree
  traits <- both$data
  nsim <- check_count(nsim, "nsim", 1L)
  threads <- check_threads(threads)
  keep_sims <- check_flag(keep_sims, "keep_sims")
  progress <- check_flag(progress, "progress", null_ok = TRUE)
  if (!is.null(state1) && (!is.atomic(state1) || length(state1) != 1L || is.na(state1))) {
    tw_stop("state1 must be one state of traits (a string, a number or TRUE/FALSE).")
  }
  # Both nulls' sums are held, and the routine returns them once more.
  check_memory(32 * nsim, memory_budget(),
               sprintf("%s simulations of each null", format_count(nsim)),
               "use a smaller nsim", "the option tarnwick.memory_mb")
  traits <- character_frame(traits, species, "traits", "phylo_d()", label, tip_labels_of(tree))
  if (is_tree_set(tree)) {
    args <- caller_args(match.call(), environment(), "traits", c("species", "x"))
    return(over_trees("phylo_d", tree, args, "D statistic"))
  }
  check_tree(tree)
  data <- one_character(tree, traits, NULL, "traits", 3L, "phylo_d()")
  states <- binary_states(data$values, state1)
  values <- states$values
  tree <- scale_lengths(positive_tree(data$tree, "D", singles = TRUE))
  tree <- ape::reorder.phylo(tree, "postorder")
  n <- length(values)
  show <- show_progress(progress, as.double(n) * nsim, 5e7)
  # The routine draws its shuffles and Brownian runs chunk by chunk, so runs
  # of whole chunks continue the random stream exactly as one call would.
  # A chunk holds about 32 bytes per tip and simulation; its size depends
  # on the tree alone, since it fixes the order of the draws.
  chunk_size <- d_chunk_size(n)
  per_call <- if (show) chunk_size * max(1L, ceiling(nsim / chunk_size / 20)) else nsim
  starts <- seq(0L, nsim - 1L, by = per_call)
  random <- brownian <- numeric(nsim)
  bar <- if (show) cli::cli_progress_bar("D simulations", total = nsim)
  for (s in starts) {
    m <- as.integer(min(per_call, nsim - s))
    res <- .Call(`_tarnwick_phylo_d_stream_cpp`, values, tree$edge, tree$edge.length, n, m,
                   mean(values), chunk_size, TRUE, threads)
    random[s + seq_len(m)] <- res$random
    brownian[s + seq_len(m)] <- res$brownian
    observed <- res$observed
    if (show) cli::cli_progress_update(id = bar, set = s + m)
  }
  if (show) cli::cli_progress_done(id = bar)
  mean_random <- mean(random)
  mean_brownian <- mean(brownian)
  structure(list(
    D = (observed - mean_brownian) / (mean_random - mean_brownian),
    observed = observed, mean_random = mean_random, mean_brownian = mean_brownian,
    P_random = mean(random < observed), P_brownian = mean(brownian > observed),
    nsim = nsim, n = n, n_state1 = as.integer(sum(values)), state1 = states$state1,
    state0 = states$state0, trait = data$name, dropped = data$dropped,
    random = if (keep_sims) random, brownian = if (keep_sims) brownian),
    class = "tarnwick_d")
}

# The 0/1 coding of a binary trait: `state1` names the state that counts as
# 1. By default that is TRUE for a logical, 1 for numbers 0 and 1 (else the
# larger of two numbers), and the second level of a factor or the second of
# two strings in sorted order (the level factor() would make second), as a
# binomial glm() counts a factor's levels.
binary_states <- function(values, state1 = NULL, arg = "traits") {
  if (is.numeric(values) && any(values != round(values))) {
    tw_stop(arg, " looks continuous (it has non-integer values); D needs a binary trait ",
            "(recode it, for example as.integer(", arg, " > median(", arg, "))).")
  }
  levels <- if (is.factor(values)) {
    used_levels(values)
  } else if (is.logical(values)) {
    c("FALSE", "TRUE")[c(FALSE, TRUE) %in% values]
  } else {
    as.character(sort(unique(values)))
  }
  if (length(levels) > 2L) {
    tw_stop(arg, " must be a binary trait; it has ", length(levels), " states (", first_few(levels),
            "), D needs two (recode it, for example ", arg, " == \"", levels[length(levels)], "\").")
  }
  if (length(levels) < 2L) {
    tw_stop(arg, " has a single state (every species is ", levels[1L], "); D needs two states.")
  }
  if (is.null(state1)) {
    state1 <- levels[2L]
  } else if (length(state1) != 1L || is.na(state1) || !as.character(state1) %in% levels) {
    tw_stop("state1 must name one of the two states of ", arg, ": '", levels[1L], "' or '",
            levels[2L], "'.")
  }
  state1 <- as.character(state1)
  list(values = as.numeric(as.character(values) == state1), state1 = state1,
       state0 = setdiff(levels, state1))
}

# Simulations per chunk of the D stream: 256, fewer for trees so large that
# a chunk would pass 512 MiB, never fewer than the routine's minimum of 32.
d_chunk_size <- function(n_tip) {
  as.integer(min(256, max(32, 2^floor(log2(512 * 1048576 / (32 * n_tip))))))
}

#' @rdname phylo_d
#' @param object An object of class `tarnwick_d`.
#' @param digits Significant digits printed.
#' @param ... Passed on by the generic functions; graphical parameters for
#'   `plot`.
#' @export
print.tarnwick_d <- function(x, digits = 3, ...) {
  cat(sprintf("D statistic of a binary trait: %d species, %d in state 1 (%s; state 0 is %s)\n",
              x$n, x$n_state1, sQuote(x$state1, FALSE), sQuote(x$state0, FALSE)))
  print_dropped(x$dropped)
  cat(sprintf("  D = %s (1: random pattern, 0: Brownian threshold pattern)\n",
              format(x$D, digits = digits)))
  cat(sprintf("  sum of sister-clade differences %s | mean random %s | mean Brownian %s\n",
              format(x$observed, digits = digits), format(x$mean_random, digits = digits),
              format(x$mean_brownian, digits = digits)))
  cat(sprintf("  P(random null, sums below observed) = %s | P(Brownian null, sums above observed) = %s\n",
              format(x$P_random, digits = digits), format(x$P_brownian, digits = digits)))
  cat(sprintf("  %d simulations of each null\n", x$nsim))
  invisible(x)
}

#' @rdname phylo_d
#' @export
summary.tarnwick_d <- function(object, ...) {
  structure(list(fit = object), class = "summary.tarnwick_d")
}

#' @export
print.summary.tarnwick_d <- function(x, ...) {
  fit <- x$fit
  print(fit)
  verdict <- if (fit$P_random < 0.05 && fit$P_brownian >= 0.05) {
    "clumped: differs from random, consistent with a Brownian threshold"
  } else if (fit$P_random >= 0.05 && fit$P_brownian < 0.05) {
    "scattered: consistent with random, differs from a Brownian threshold"
  } else if (fit$P_random < 0.05) {
    "between the nulls: differs from both"
  } else {
    "undecided: consistent with both nulls"
  }
  cat("  pattern:", verdict, "(at 5%)\n")
  invisible(x)
}

#' @rdname phylo_d
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_d <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(trait = x$trait, n = x$n, n_state1 = x$n_state1, state1 = x$state1, D = x$D,
             observed = x$observed,
             mean_random = x$mean_random, mean_brownian = x$mean_brownian,
             P_random = x$P_random, P_brownian = x$P_brownian, nsim = x$nsim,
             stringsAsFactors = FALSE)
}

#' @rdname phylo_d
#' @export
plot.tarnwick_d <- function(x, ...) {
  if (is.null(x$random)) tw_stop("the simulated sums were not kept; rerun with keep_sims = TRUE.")
  breaks <- pretty(range(c(x$random, x$brownian, x$observed)), 40)
  # Head room above the taller null keeps the legend off the bars.
  counts <- c(graphics::hist(x$random, breaks = breaks, plot = FALSE)$counts,
              graphics::hist(x$brownian, breaks = breaks, plot = FALSE)$counts)
  title <- if (is.null(x$trait) || is.na(x$trait)) "D" else paste0(x$trait, ": D")
  ticks <- pretty(range(breaks))
  graphics::hist(x$random, breaks = breaks, col = grDevices::adjustcolor("steelblue", 0.5),
                 border = NA, xlab = "sum of sister-clade differences", ylim = c(0, 1.25 * max(counts)),
                 xlim = range(c(breaks, ticks)), xaxt = "n",
                 main = sprintf("%s = %.3g (P random %.3g, P Brownian %.3g)", title, x$D,
                                x$P_random, x$P_brownian), ...)
  graphics::hist(x$brownian, breaks = breaks, col = grDevices::adjustcolor("darkorange", 0.5),
                 border = NA, add = TRUE)
  graphics::axis(1, at = ticks)
  graphics::abline(v = x$observed, col = "firebrick", lwd = 2)
  graphics::legend("topright", c("random", "Brownian", "observed"), bty = "n",
                   fill = c(grDevices::adjustcolor(c("steelblue", "darkorange"), 0.5), NA),
                   border = NA, lty = c(NA, NA, 1), col = c(NA, NA, "firebrick"))
  invisible(x)
}
