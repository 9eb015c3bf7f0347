# R functions that the compiled clade scan calls back, once per clade:
# the canonical form of a crown (so that a delta fit does not depend on the
# order of the crown's edge rows or the numbers of its internal nodes) and
# the delta fits of all traits of one clade, grouped by observation pattern.
# Traits arrive as 0-based indices; results are indexed by trait position
# t + 1 for every trait 0..T-1.

# The crown with its internal nodes renumbered in canonical preorder (children
# ordered by the smallest tip-label rank below them) and its edges in that
# preorder. Tips, their labels and their order are unchanged. A tree the
# canonical graph cannot read is returned as it came, for the scan's own
# checks to judge.
.safe_canonicalize_core <- function(tree) {
  n_tip <- length(tree$tip.label)
  edge <- tree$edge
  if (n_tip < 2L || !is.matrix(edge) || ncol(edge) != 2L || is.null(tree$edge.length) ||
      length(tree$edge.length) != nrow(edge)) {
    return(tree)
  }
  storage.mode(edge) <- "integer"
  n_node <- nrow(edge) - n_tip + 1L
  graph <- tryCatch(
    .Call(`_tarnwick_canonical_tree_graph_cpp`, edge, as.double(tree$edge.length), n_tip, n_node,
            order(tree$tip.label, method = "radix")),
    error = function(e) NULL)
  if (is.null(graph)) return(tree)
  visit <- graph$canonical_preorder[-1L]
  out <- list(
    edge = cbind(graph$canonical_id[graph$parent_for_child[visit]], graph$canonical_id[visit]),
    edge.length = graph$edge_len_by_child[visit],
    tip.label = tree$tip.label,
    Nnode = n_node)
  storage.mode(out$edge) <- "integer"
  attr(out, "order") <- "cladewise"
  class(out) <- "phylo"
  out
}

# Delta fits of one clade. `trees`, `matrices` and `traits` are lists by
# observation group: the pruned crown, its trait values (retained tips x the
# group's traits) and the group's 0-based trait indices. `rows`, when not
# NULL, holds per group the data rows of the retained tips and asks for the
# contexts that a later calibration reuses.
.heterogeneity_delta_batch <- function(trees, matrices, traits, delta_control, T, rows = NULL) {
  control <- as_delta_control(delta_control)
  T <- as.integer(T)
  estimate <- rep(NA_real_, T)
  status <- rep(NA_character_, T)
  message <- rep(NA_character_, T)
  details <- vector("list", T)
  contexts <- if (!is.null(rows)) vector("list", T)
  for (g in seq_along(trees)) {
    tree <- trees[[g]]
    X <- as.matrix(matrices[[g]])
    for (j in seq_along(traits[[g]])) {
      t <- as.integer(traits[[g]][[j]]) + 1L
      fit <- delta_fit_one(tree, X[, j], control)
      estimate[t] <- fit$estimate
      status[t] <- fit$status
      message[t] <- fit$message
      details[[t]] <- c(fit$details, list(single_state = fit$single_state))
      if (!is.null(rows)) {
        contexts[[t]] <- list(rows = rows[[g]], tree = tree, levels = fit$levels,
                              states = fit$states, model = control$model,
                              rates = fit$mk$rates, rate_index = fit$mk$rate_index,
                              single_state = fit$single_state)
      }
    }
  }
  out <- list(estimate = estimate, status = status, message = message, details = details)
  if (!is.null(rows)) out$contexts <- contexts
  out
}
