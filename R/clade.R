# Exported clade scan: the clades of one tree chosen by size (or given), one
# signal statistic per (clade, trait) from the compiled scan, and a classed
# result whose plot paints each clade's value on the whole tree. Inputs are
# checked and matched by name here, so the scan only sees what it accepts.

#' Phylogenetic signal clade by clade
#'
#' Measures one phylogenetic-signal statistic in every clade of a tree, for
#' one or many traits at once: Blomberg's K, Pagel's lambda, the D statistic
#' of a binary trait, or the delta statistic of a discrete character. It
#' shows where on a tree the signal is strong or weak.
#'
#' The clades are the crowns (the subtree below a node, cut out of the tree
#' with the node as root) of the nodes given in `nodes`, or, by default, the
#' highest clades with `min_tips` to `max_tips` species: walking from the
#' root, a clade within the bounds is taken whole and nothing inside it is
#' taken, so the default clades do not overlap.
#'
#' Within a clade, each trait keeps the species where it was observed (NA
#' values are dropped), and traits that miss the same species share one
#' pruned crown. A (clade, trait) pair with fewer than `min_obs` observed
#' species is not computed. Each row of the result has a `status` that says
#' why a value is missing:
#'
#' * `"ok"`: computed.
#' * `"insufficient_data"`: fewer than `min_obs` observed species.
#' * `"invalid_subtree"`: the crown has a zero-length branch (for lambda, a
#'   zero-length tip branch), or its computation failed (`message` says why).
#' * `"undefined"`: the statistic does not exist here (a constant trait for
#'   K; no valid likelihood for lambda; a single state for D or delta; for
#'   D also random and Brownian nulls with the same mean).
#' * `"unbounded"` (lambda): two sister tips at the crown's deepest
#'   tip-parent have identical values, so the likelihood grows without limit
#'   as lambda approaches the crown's upper bound and there is no estimate;
#'   `message` names the tips.
#' * for delta, the status of the fit (`"calculation_failed"`, ...).
#'
#' K is the statistic, with a permutation P value per clade when `nsim` is
#' positive (the share of the `nsim` shuffles of the clade's values, plus
#' the observed arrangement, whose K is at least the observed one); lambda
#' is the maximum likelihood estimate on `[0, upper]` of the crown (the
#' global maximum, found as in [phylo_signal()]; a row whose likelihood has
#' more than one peak says so in `message`), with the chi-square
#' likelihood-ratio P value against lambda = 0 when `signal_test` is TRUE;
#' D (as in [phylo_d()]) compares each clade's sum of sister-clade
#' differences with `nsim` random placements and `nsim` Brownian thresholds
#' of the clade's own numbers of 0s and 1s, reporting `P_random` (share of
#' random sums below the observed one) and `P_brownian` (share of Brownian
#' sums above it); it needs positive branch lengths and bifurcating clades.
#' delta fits an Mk model to each crown's states with the settings of
#' `control` (see [delta_control()]) and draws from R's random stream, so
#' `set.seed()` reproduces it. Without `states` in `control`, each crown's
#' Mk model has the states observed in that crown.
#'
#' @section Workers and random streams:
#' The clades are scanned in groups through `future.apply` when it is
#' installed, as the trees of a tree set are (see [tree_sets]): a
#' `future::plan()` with several workers spreads the groups over them. Each
#' clade that draws random numbers (the shuffles of K, the nulls of D, the
#' sampler of delta) draws from its own L'Ecuyer-CMRG stream, derived from
#' one draw of R's generator, so after `set.seed()` the results are the same
#' for any plan, grouping or `memory_mb`; R's generator keeps its kind.
#' There is no `threads` argument: each clade's computation runs on one
#' thread, and the workers of a plan are the way to use more cores.
#'
#' @param tree An `ape` `phylo` with branch lengths, read from its basal node
#'   as stored ([tree_conventions]); K, lambda and D do not depend on the
#'   units of the traits or of the branch lengths.
#'   The tree may also come with its data, as a `comparative.data` (caper)
#'   or a `treedata()` (geiger) result: `traits` may then be left out (all of
#'   its data) or name columns of its `$data`.
#' @param traits A named vector, or a matrix or data frame with species as
#'   row names (or in the column named by `species`), one column per trait:
#'   numeric for K and lambda; 0/1 (or logical) for D; a discrete character
#'   (factor, character or whole-number codes) for delta.
#' @param method `"K"`, `"lambda"`, `"D"` or `"delta"`.
#' @param nodes Internal nodes whose clades to measure: node numbers (as in
#'   `tree$edge`) or node labels. `NULL` chooses the clades by size.
#' @param min_tips,max_tips Size bounds of the automatically chosen clades
#'   (at least 3 species).
#' @param max_total_tips Upper limit on the species of all clades together
#'   (a species in two given, nested clades counts twice).
#' @param min_obs Fewest observed species for a (clade, trait) pair to be
#'   computed (at least 3).
#' @param species For a data frame, the name of its species column.
#'   Without row names or `species`, the column named `species` is used, else
#'   the one whose values are tip labels (said in a message).
#' @param signal_test For lambda, add the likelihood-ratio P value.
#' @param control For delta, the settings of the Mk fit and the sampler: a
#'   [delta_control()] or a named list of its settings (its defaults when
#'   `NULL`).
#' @param memory_mb Memory budget in MiB for what the per-clade tests keep
#'   between the scan and the tests (default the option `tarnwick.memory_mb`,
#'   else 512); the clades are scanned in groups that fit it, with the same
#'   results.
#' @param progress Show a progress bar over the clades; by default when R is
#'   interactive and the run is long.
#' @param se For K and lambda, standard errors of the species means, matched
#'   like `traits` (see [phylo_signal()], section "Measurement error"): each
#'   clade's estimate (and P) is then that of K or lambda with measurement
#'   error on the clade's crown.
#' @param nsim For K, the number of random shuffles of each clade's values
#'   for a permutation P value per clade and trait (default 0: none); for D,
#'   the simulations of each null per clade (default 999, as in [phylo_d()]). They draw from
#'   R's random stream, so `set.seed()` reproduces them.
#' @return An object of class `tarnwick_clade_signal`: `method`, `table` (one
#'   row per clade and trait: `clade`, `node`, `label`, `n_tip`, `trait`,
#'   `n_obs`, `estimate`, `P` (lambda with `signal_test`, K with `nsim`),
#'   `P_random` and `P_brownian` (D, named as in [phylo_d()]), `status`,
#'   `message`), `clades` (one row per clade: `clade`, `node`, `label`,
#'   `n_tip`), the crowns as `phylo` objects in `crowns`, whether given
#'   clades `overlap`, how many species the clades `covered`, the `tree`, and
#'   what [clade_heterogeneity()] needs to test whether the clades differ.
#' @template ref-blomberg2003
#' @template ref-pagel1999
#' @template ref-fritz2010
#' @template ref-borges2019
#' @template ref-ives2007
#' @seealso [clade_heterogeneity()] to test whether the signal differs among
#'   the clades; [phylo_signal()] and [phylo_delta()] for the whole tree.
#' @examples
#' tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
#' traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"),
#'                    row.names = 1)
#' k <- clade_signal(tree, traits[c("body_size", "mixed")], min_tips = 6, max_tips = 20)
#' k
#' summary(k)
#' plot(k, trait = "body_size")
#' lambda <- clade_signal(tree, traits["body_size"], method = "lambda", min_tips = 6,
#'                        max_tips = 20, signal_test = TRUE)
#' head(as.data.frame(lambda))
#' set.seed(1)
#' delta <- clade_signal(tree, traits["diet_state"], method = "delta", min_tips = 6,
#'                       max_tips = 20, control = delta_control(sim = 2000))
#' delta
#' @export
clade_signal <- function(tree, traits, method = c("K", "lambda", "D", "delta"), nodes = NULL,
                         min_tips = 10, max_tips = 100, max_total_tips = Inf, min_obs = 3,
                         species = NULL, signal_test = FALSE, control = NULL, nsim = NULL,
                         memory_mb = NULL, progress = NULL, se = NULL) {
  label <- vector_label(substitute(traits))
  both <- tree_and_data(tree, if (!missing(traits)) traits, "traits", NULL)
  tree <- both$tree
  traits <- both$data
  method <- choose_one(method, c("K", "lambda", "D", "delta"), "method")
  if (!is.null(se) && !method %in% c("K", "lambda")) {
    tw_stop("se (standard errors of species means) applies to K and lambda, not to ", method, ".")
  }
  if (is_tree_set(tree)) {
    tw_stop("clade_signal() takes one tree; the clades of a tree set differ from tree to tree, ",
            "so call it on each tree (lapply(trees, clade_signal, traits, ...)).")
  }
  check_tree(tree)
  n_tip <- length(tree$tip.label)
  nodes <- clade_nodes(tree, nodes)
  min_tips <- check_count(min_tips, "min_tips", 3L)
  max_tips <- check_count(max_tips, "max_tips", 3L)
  if (is.null(nodes) && max_tips < min_tips) {
    tw_stop("max_tips (", max_tips, ") is below min_tips (", min_tips, "); no clade can meet ",
            "both bounds.")
  }
  if (!is.numeric(max_total_tips) || length(max_total_tips) != 1L || is.na(max_total_tips) ||
      max_total_tips < 1) {
    tw_stop("max_total_tips must be one number of at least 1 (Inf for no limit).")
  }
  min_obs <- check_count(min_obs, "min_obs", 3L)
  signal_test <- check_flag(signal_test, "signal_test")
  progress <- check_flag(progress, "progress", null_ok = TRUE)
  if (is.null(nsim)) nsim <- if (method == "D") 999L else 0L
  nsim <- check_count(nsim, "nsim", if (method == "D") 2L else 0L, .Machine$integer.max - 1L)
  if (nsim > 0L && method %in% c("lambda", "delta")) {
    tw_stop("nsim asks for permutation tests of K or the nulls of D; for lambda use ",
            "signal_test = TRUE.")
  }
  budget <- memory_budget(memory_mb)
  # Each clade's D holds the sums of both nulls, returned once more, whatever
  # the grouping of the clades: the session's budget bounds them.
  if (method == "D") {
    check_memory(32 * nsim, memory_budget(), sprintf("%s simulations of each null per clade",
                                                    format_count(nsim)),
                 "use a smaller nsim", "the option tarnwick.memory_mb")
  }
  control <- if (method == "delta") as_delta_control(control)
  frame <- match_species(tree, as_species_frame(traits, species, "traits", label, tree$tip.label),
                         "traits")
  if (method == "delta") {
    coded <- delta_codes(frame, control)
    X <- coded$X
    control <- coded$control
  } else {
    if (method == "D") frame[] <- lapply(frame, function(v) if (is.logical(v)) as.numeric(v) else v)
    X <- numeric_traits(frame, "traits")
  }
  if (method == "D") check_binary_traits(X)
  # K, lambda and D do not depend on units: the scan sees lengths and
  # continuous traits in a safe range, the result keeps the units given.
  scaled <- scale_lengths(tree)
  given <- X
  if (method %in% c("K", "lambda")) X <- scale_traits(X)
  SE <- match_errors(errors_frame(se, frame, species, names(frame)[1L]), X)

  record <- .Call(`_tarnwick_compile_tree_cpp`, tree$edge, scaled$edge.length, n_tip)
  plan <- tryCatch(
    .Call(`_tarnwick_heterogeneity_plan_cpp`, record, tree$tip.label, nodes, min_tips, max_tips,
            as.double(max_total_tips)),
    error = function(e) tw_stop(conditionMessage(e)))
  tested <- nsim > 0L
  groups <- clade_groups(plan$n_tip, ncol(X), budget, method, tested, progress)
  scan <- scan_clades(plan, X, method, min_obs, control, signal_test, nsim, groups, SE)
  out <- clade_result(method, plan, scan, X, tree, record,
                      (method == "lambda" && signal_test) || (method == "K" && tested))
  out <- clade_in_units(out, attr(scaled, "length_exponent"), given)
  if (method == "D") {
    at <- match("status", names(out$table))
    out$table <- cbind(out$table[seq_len(at - 1L)], P_random = scan$P_random,
                       P_brownian = scan$P_Brownian, out$table[at:ncol(out$table)])
  }
  out$min_obs <- min_obs
  out$nsim <- if (tested) nsim
  # clade_heterogeneity() reads it: its null simulates traits without error.
  out$measurement_error <- !is.null(SE)
  out
}

# Groups of consecutive clades scanned together, each a task for a future
# worker: the per-clade tests keep every pruned crown and its values until
# they have run (about 8 bytes per species and trait, and a few hundred per
# node for the crown), so a group holds what fits the budget; with a
# progress bar, at most a twentieth of the clades; with several workers, at
# most a quarter of a worker's share of the species, so that the workers
# stay busy to the end. Each clade that draws has its own stream, so any grouping and any
# plan give the same results.
clade_groups <- function(n_tip, T, budget, method, tested, progress) {
  C <- length(n_tip)
  work <- sum(as.double(n_tip)) * T * switch(method, K = 1, lambda = 200, D = 20, delta = 2000)
  show <- show_progress(progress, work)
  per_clade <- if (tested) as.double(n_tip) * (8 * T + 400) else rep(0, C)
  workers <- if (requireNamespace("future.apply", quietly = TRUE)) future::nbrOfWorkers() else 1
  cap <- if (show) max(1L, ceiling(C / 20)) else C
  # A worker's share is counted in species, which the work of a clade
  # follows, so that groups of many small clades and of a few large ones
  # take about as long.
  share <- if (workers > 1) sum(as.double(n_tip)) / (4 * workers) else Inf
  id <- integer(C)
  group <- 1L
  used <- 0
  size <- 0L
  tips <- 0
  for (c in seq_len(C)) {
    if (size > 0L && (size >= cap || used + per_clade[c] > budget || tips + n_tip[c] > share)) {
      group <- group + 1L
      used <- 0
      size <- 0L
      tips <- 0
    }
    id[c] <- group
    used <- used + per_clade[c]
    size <- size + 1L
    tips <- tips + n_tip[c]
  }
  list(id = id, show = show)
}

# The scan (with the per-clade tests of K and D, and the fits with standard
# errors) group by group of clades, through future.apply like tree sets.
# Clades that draw random numbers (tests of K and D, delta) each start on
# their own L'Ecuyer-CMRG stream, all derived from one draw of the caller's
# generator, so the results do not depend on the plan or the grouping. Rows
# are clade-major, so the groups' rows follow each other.
scan_clades <- function(plan, X, method, min_obs, control, signal_test, nsim, groups, SE = NULL) {
  draws <- nsim > 0L || method == "delta"
  ids <- unique(groups$id)
  inputs <- lapply(ids, function(g) {
    at <- which(groups$id == g)
    list(trees = plan$trees[at], tips = plan$tips[at])
  })
  seeds <- NULL
  if (draws) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
    streams <- replicate_streams(length(groups$id))
    for (i in seq_along(ids)) inputs[[i]]$streams <- streams[groups$id == ids[i]]
    seeds <- lapply(inputs, function(input) input$streams[[1L]])
  }
  # On future workers each group travels with the rows of its own clades'
  # species only: the whole table sent with every group cost more than the
  # scan of a group. In this process the groups read the table in place.
  if (use_future()) {
    inputs <- lapply(inputs, function(input) group_rows(input, X, SE))
    task <- travelling_task(function(input) {
      load()$clade_group(input, input$X, method, min_obs, control, signal_test, nsim, input$SE)
    }, method = method, min_obs = min_obs, control = control, signal_test = signal_test, nsim = nsim)
  } else {
    task <- travelling_task(function(input) {
      load()$clade_group(input, X, method, min_obs, control, signal_test, nsim, SE)
    }, X = X, method = method, min_obs = min_obs, control = control, signal_test = signal_test,
    nsim = nsim, SE = SE)
  }
  parts <- run_tasks(inputs, task, seeds, groups$show,
                     paste("clades:", clade_statistic_name(method)))
  bind_parts(parts)
}

# A group of clades with the rows of the trait table (and of the standard
# errors) its clades read, their tips renumbered into those rows; the
# tables keep their other attributes (the traits' scale exponents).
group_rows <- function(input, X, SE) {
  rows <- sort(unique(unlist(input$tips)))
  part <- function(M) {
    if (is.null(M)) return(NULL)
    out <- M[rows, , drop = FALSE]
    extra <- setdiff(names(attributes(M)), c("dim", "dimnames"))
    attributes(out)[extra] <- attributes(M)[extra]
    out
  }
  input$tips <- lapply(input$tips, match, table = rows)
  input$X <- part(X)
  input$SE <- part(SE)
  input
}

# Parts of a scan, field by field, in order.
bind_parts <- function(parts) {
  stats::setNames(lapply(names(parts[[1L]]), function(n) unlist(lapply(parts, `[[`, n))), names(parts[[1L]]))
}

# One group of clades: the scan, then the permutation tests of K and the D
# nulls on the scan's pruned crowns and their values; with standard errors
# the scan only decides which pairs are computable, and their K (with its
# shuffles) or lambda come from the fits with error. With streams each
# clade runs alone, on its stream.
clade_group <- function(input, X, method, min_obs, control, signal_test, nsim, SE) {
  if (!is.null(input$streams)) {
    return(bind_parts(lapply(seq_along(input$trees), function(c) {
      assign(".Random.seed", input$streams[[c]], envir = globalenv())
      clade_group(list(trees = input$trees[c], tips = input$tips[c]), X, method, min_obs, control,
                  signal_test, nsim, SE)
    })))
  }
  scan_nsim <- if (is.null(SE)) nsim else 0L
  tested <- scan_nsim > 0L
  sub <- input[c("trees", "tips")]
  scan <- .Call(`_tarnwick_heterogeneity_scan_cpp`, sub, X, scan_method(method), min_obs, tested, control,
                  (method == "lambda" && signal_test) || tested)
  part <- scan[c("estimate", "n_obs", "status", "message", "P_signal")]
  if (method == "K" && tested) {
    part$P_signal <- .Call(`_tarnwick_heterogeneity_k_signal_cpp`, scan$cores, scan$data, scan$status == "ok",
                             nsim + 1L, 64L)$P
  } else if (method == "D") {
    part <- c(part[c("n_obs", "P_signal")], clade_d(scan, ncol(X), nsim))
  }
  if (!is.null(SE)) part <- clade_errors(part, sub, X, SE, method, nsim)
  part
}

# A binary trait coded 0/1 (logical accepted) for D, checked before the scan.
check_binary_traits <- function(X) {
  bad <- colnames(X)[apply(X, 2L, function(v) any(!is.na(v) & !v %in% c(0, 1)))]
  if (length(bad)) {
    tw_stop("D needs binary traits coded 0/1; ", first_few(bad), if (length(bad) == 1L) " is" else " are",
            " not (recode, for example as.integer(x == \"present\")).")
  }
}

# D of every (clade, trait) pair the scan found computable, in row order
# (clade by clade, trait by trait), each from the calibration routine on
# the pair's pruned crown: its random and Brownian nulls, without the
# spread's null.
clade_d <- function(scan, T, nsim) {
  n <- length(scan$status)
  out <- list(estimate = scan$estimate, status = scan$status, message = scan$message,
              P_random = rep(NA_real_, n), P_Brownian = rep(NA_real_, n))
  for (r in which(scan$status == "ok")) {
    c <- (r - 1L) %/% T + 1L
    t <- (r - 1L) %% T + 1L
    fit <- .Call(`_tarnwick_heterogeneity_d_calibrate_cpp`, list(scan$cores[[c]][[t]]), list(scan$data[[c]][[t]]),
                   nsim, 2L, FALSE, FALSE)
    out$estimate[r] <- fit$estimate
    out$P_random[r] <- fit$P_random
    out$P_Brownian[r] <- fit$P_Brownian
    if (fit$status != "ok") {
      out$status[r] <- "undefined"
      out$message[r] <- "D is undefined: its random and Brownian nulls have the same mean sum"
    }
  }
  out
}

scan_method <- function(method) switch(method, K = "K", lambda = "lambda", D = "D", delta = "Delta")

# Node numbers of the clades a user names (numbers or node labels), checked;
# NULL stays NULL (clades chosen by size).
clade_nodes <- function(tree, nodes) {
  if (is.null(nodes)) return(NULL)
  n_tip <- length(tree$tip.label)
  inner <- n_tip + seq_len(tree$Nnode)
  if (length(nodes) > length(inner)) {
    tw_stop("nodes lists ", format_count(length(nodes)), " clades; tree has ", length(inner),
            " internal nodes, each a clade at most once.")
  }
  if (is.character(nodes)) {
    at <- match(nodes, tree$node.label)
    if (anyNA(at)) {
      tw_stop("nodes ", first_few(nodes[is.na(at)]), if (sum(is.na(at)) == 1L) " is not a node label" else
                " are not node labels", " of tree.")
    }
    nodes <- inner[at]
  }
  if (!is.numeric(nodes) || !length(nodes) || anyNA(nodes) || any(nodes != round(nodes))) {
    tw_stop("nodes must be internal node numbers of tree (", min(inner), " to ", max(inner),
            ") or node labels.")
  }
  outside <- !nodes %in% inner
  if (any(outside)) {
    tw_stop("nodes ", first_few(nodes[outside]), if (sum(outside) == 1L) " is not an internal node" else
              " are not internal nodes", " of tree; internal nodes are numbered ", min(inner), " to ",
            max(inner), " (tips are 1 to ", n_tip, ").")
  }
  if (anyDuplicated(nodes)) {
    tw_stop("nodes lists ", first_few(unique(nodes[duplicated(nodes)])), " more than once.")
  }
  as.integer(nodes)
}

# Discrete characters as whole-number codes for the delta scan. With states
# fixed in `control`, each column is coded by them and the control passes
# the codes on as its states, so every crown's Mk model has all of them.
delta_codes <- function(frame, control) {
  X <- matrix(NA_real_, nrow(frame), ncol(frame), dimnames = list(rownames(frame), names(frame)))
  for (j in seq_along(frame)) {
    st <- discrete_states(frame[[j]], control$states, names(frame)[j])
    outside <- !is.na(frame[[j]]) & is.na(st$codes)
    if (any(outside)) {
      tw_stop("trait '", names(frame)[j], "' has states that are not among the states given ",
              "to delta_control(): ", first_few(unique(frame[[j]][outside])), ".")
    }
    X[, j] <- st$codes
  }
  if (!is.null(control$states)) control$states <- as.character(seq_along(control$states))
  list(X = X, control = control)
}

# The classed result from the plan and the scan's rows (clade-major).
clade_result <- function(method, plan, scan, X, tree, record, with_P) {
  C <- length(plan$nodes)
  T <- ncol(X)
  labels <- if (!is.null(tree$node.label)) tree$node.label[plan$nodes - length(tree$tip.label)] else
    rep(NA_character_, C)
  clades <- data.frame(clade = seq_len(C), node = plan$nodes, label = labels, n_tip = plan$n_tip,
                       stringsAsFactors = FALSE)
  at <- rep(seq_len(C), each = T)
  table <- data.frame(clade = at, node = plan$nodes[at], label = labels[at], n_tip = plan$n_tip[at],
                      trait = rep(colnames(X), times = C), n_obs = scan$n_obs,
                      estimate = scan$estimate, stringsAsFactors = FALSE)
  if (with_P) table$P <- scan$P_signal
  table$status <- scan$status
  table$message <- scan$message
  map <- .Call(`_tarnwick_heterogeneity_tree_map_cpp`, record, plan$nodes, unlist(plan$tips),
                 c(0L, cumsum(plan$n_tip)))
  names(plan$trees) <- if (all(is.na(labels))) plan$nodes else ifelse(is.na(labels), plan$nodes, labels)
  structure(list(method = method, table = table, clades = clades, crowns = plan$trees,
                 tips = plan$tips, overlap = plan$overlap, covered = sum(plan$covered),
                 traits = colnames(X), X = X, tree = tree, map = map),
            class = "tarnwick_clade_signal")
}

# A clade result computed on lengths scaled by 2^k_len and on traits in a
# safe range, with its crowns, tree map and traits back as given.
clade_in_units <- function(out, k_len, X) {
  if (k_len != 0) {
    out$crowns <- lapply(out$crowns, function(crown) {
      crown$edge.length <- times_pow2(crown$edge.length, -k_len)
      crown
    })
    out$map$edge_length <- times_pow2(out$map$edge_length, -k_len)
  }
  out$X <- X
  out
}

clade_statistic_name <- function(method) {
  switch(method, K = "Blomberg's K", lambda = "Pagel's lambda", D = "D", delta = "delta")
}

#' @rdname clade_signal
#' @param x,object An object of class `tarnwick_clade_signal`.
#' @param digits Significant digits printed.
#' @param n Clades printed (the first `n`, with at most 6 traits); for
#'   `summary`, traits printed. `as.data.frame()` has every row.
#' @param ... Passed on by the generic functions; graphical parameters of
#'   `ape::plot.phylo` for `plot`.
#' @export
print.tarnwick_clade_signal <- function(x, digits = 3, n = 20L, ...) {
  n <- check_count(n, "n", 1L)
  C <- nrow(x$clades)
  cat(sprintf("%s in %d clade%s of %d to %d species (%d of %d species covered%s)\n",
              clade_statistic_name(x$method), C, if (C == 1L) "" else "s", min(x$clades$n_tip),
              max(x$clades$n_tip), x$covered, length(x$tree$tip.label),
              if (x$overlap) "; some clades are nested" else ""))
  shown <- utils::head(x$traits, 6L)
  wide <- x$clades[c("node", "n_tip")]
  if (!all(is.na(x$clades$label))) wide$label <- x$clades$label
  for (trait in shown) {
    rows <- x$table[x$table$trait == trait, ]
    value <- formatC(rows$estimate, digits = digits, format = "f")
    if (!is.null(rows$P)) value <- sprintf("%s (P %s)", value, trimws(formatC(rows$P, digits = 2, format = "g")))
    wide[[trait]] <- ifelse(rows$status == "ok", value, "-")
  }
  print(utils::head(wide, n), row.names = FALSE)
  if (C > n) cat(sprintf("  ... and %d more clades\n", C - n))
  if (length(x$traits) > length(shown)) {
    cat(sprintf("  ... and %d more traits; as.data.frame() has every row\n",
                length(x$traits) - length(shown)))
  }
  missing <- x$table$status != "ok"
  if (any(missing)) {
    why <- table(x$table$status[missing])
    cat("  - not computed:", paste(sprintf("%d %s", as.integer(why), names(why)), collapse = ", "),
        "(see the status and message columns of as.data.frame())\n")
  }
  peaks <- x$method == "lambda" & x$table$status == "ok" & !is.na(x$table$message)
  if (any(peaks)) {
    cat(sprintf("  - %d clade/trait row%s with more than one likelihood peak on [0, upper]; the highest is reported\n",
                sum(peaks), if (sum(peaks) == 1L) "" else "s"))
  }
  invisible(x)
}

#' @rdname clade_signal
#' @export
summary.tarnwick_clade_signal <- function(object, ...) {
  per_trait <- lapply(object$traits, function(trait) {
    rows <- object$table[object$table$trait == trait & object$table$status == "ok", ]
    v <- rows$estimate
    data.frame(trait = trait, clades = length(v),
               min = if (length(v)) min(v) else NA_real_,
               median = if (length(v)) stats::median(v) else NA_real_,
               max = if (length(v)) max(v) else NA_real_,
               sd = if (length(v) > 1L) stats::sd(v) else NA_real_,
               significant = if (!is.null(rows$P)) sum(rows$P < 0.05, na.rm = TRUE) else NA_integer_,
               stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, per_trait)
  if (all(is.na(table$significant))) table$significant <- NULL
  structure(list(fit = object, table = table), class = "summary.tarnwick_clade_signal")
}

#' @export
print.summary.tarnwick_clade_signal <- function(x, n = 20L, ...) {
  n <- check_count(n, "n", 1L)
  print(x$fit)
  cat(sprintf("\n%s across clades, per trait (computed clades only):\n",
              clade_statistic_name(x$fit$method)))
  print_rows(format(x$table, digits = 3), n)
  invisible(x)
}

#' @rdname clade_signal
#' @param row.names,optional Ignored; present for the generic.
#' @export
as.data.frame.tarnwick_clade_signal <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$table
}

#' @rdname clade_signal
#' @param trait For `plot`, the trait (name or number) whose values colour
#'   the clades.
#' @param palette For `plot`, colours from low to high values.
#' @param node_labels For `plot`, label each clade at its crown node with
#'   its node label (or number, where the tree has no label).
#' @param show.tip.label For `plot`, draw the tip labels; by default when the
#'   tree has at most 100 tips.
#' @export
plot.tarnwick_clade_signal <- function(x, trait = 1L, palette = NULL, node_labels = FALSE,
                                       show.tip.label = NULL, ...) {
  name <- trait_name(x$traits, trait)
  rows <- x$table[x$table$trait == name, ]
  value <- ifelse(rows$status == "ok", rows$estimate, NA_real_)
  if (is.null(palette)) palette <- grDevices::hcl.colors(64, "viridis")
  finite <- value[is.finite(value)]
  span <- if (length(finite)) range(finite) else c(0, 1)
  if (span[1L] == span[2L]) span <- span + c(-0.5, 0.5)
  shade <- function(v) palette[pmax(1L, ceiling((v - span[1L]) / diff(span) * length(palette)))]
  clade_colour <- ifelse(is.finite(value), shade(value), "grey55")
  # The tree map numbers the internal nodes in preorder; each edge belongs
  # to the clade that owns it (0 outside every clade).
  m <- x$map
  drawn <- structure(list(edge = m$edge, edge.length = m$edge_length, tip.label = x$tree$tip.label,
                          Nnode = length(m$source_internal)), class = "phylo")
  owner <- m$edge_owner
  edge_colour <- ifelse(owner == 0L, "grey80", clade_colour[pmax(owner, 1L)])
  if (is.null(show.tip.label)) show.tip.label <- length(drawn$tip.label) <= 100
  ape::plot.phylo(drawn, edge.color = edge_colour, edge.width = ifelse(owner == 0L, 1, 2.5),
                  cex = 0.6, show.tip.label = show.tip.label,
                  main = sprintf("%s of %s by clade", clade_statistic_name(x$method), name), ...)
  if (isTRUE(node_labels)) {
    text <- ifelse(is.na(rows$label), as.character(rows$node), rows$label)
    ape::nodelabels(text, node = m$source_to_plot[rows$node], frame = "rect", bg = "white",
                    cex = 0.6)
  }
  if (length(finite)) {
    colour_bar(palette, span, clade_statistic_name(x$method),
               missing_colour = if (any(!is.finite(value))) "grey55")
  }
  invisible(x)
}
