# Mk model of a discrete character: maximum-likelihood rates through the
# ACE fit workspace and R's optimiser (the equal-rates model through its
# reference fit on a log-rate grid), then the marginal ancestral states.
# States are 1-based indices into the sorted levels; tips are ape's 1..n,
# internal nodes n+1..2n-1 with the root n+1, edges in postorder pairs.

# Rate index matrix of a named model for k states, numbered as ape::ace
# numbers its parameters (off-diagonal cells in column-major order).
mk_rate_index <- function(model, k) {
  if (is.matrix(model)) {
    if (nrow(model) != k || ncol(model) != k) {
      tw_stop("the rate index matrix must be ", k, " x ", k, " (one row and column per state).")
    }
    if (anyNA(model) || any(model < 0) || any(model != round(model))) {
      tw_stop("the rate index matrix must hold whole numbers >= 0 (0 for an impossible change).")
    }
    idx <- matrix(as.integer(model), k, k)
    diag(idx) <- 0L
    used <- sort(unique(idx[idx > 0L]))
    if (!length(used) || !identical(used, seq_along(used))) {
      tw_stop("the rate index matrix must number its rates 1, 2, ... without gaps.")
    }
    return(idx)
  }
  idx <- matrix(0L, k, k)
  off <- row(idx) != col(idx)
  switch(model,
    ER = idx[off] <- 1L,
    ARD = idx[off] <- seq_len(sum(off)),
    SYM = {
      low <- row(idx) > col(idx)
      idx[low] <- seq_len(sum(low))
      idx <- idx + t(idx)
    })
  idx
}

# The generator Q of rates on an index pattern (rows sum to zero).
mk_generator <- function(idx, rates) {
  Q <- matrix(0, nrow(idx), ncol(idx), dimnames = dimnames(idx))
  Q[idx > 0L] <- rates[idx[idx > 0L]]
  diag(Q) <- -rowSums(Q)
  Q
}

mk_model_name <- function(model) {
  if (is.matrix(model)) return("custom")
  if (!is.character(model) || length(model) != 1L || !model %in% c("ER", "SYM", "ARD")) {
    tw_stop("model must be \"ER\", \"SYM\", \"ARD\" or a square rate index matrix.")
  }
  model
}

# Discrete states from what a user holds: factor, character, logical or
# whole numbers. Returns 1-based codes and the levels they index.
discrete_states <- function(x, levels = NULL, arg = "x") {
  if (is.numeric(x) && any(!is.na(x) & (x != round(x) | !is.finite(x)))) {
    tw_stop(arg, " looks continuous (it has non-integer values); a discrete character ",
            "is a factor, a character vector or whole-number codes.")
  }
  if (is.null(levels)) {
    levels <- if (is.factor(x)) levels(droplevels(x)) else sort(unique(x[!is.na(x)]))
  }
  codes <- match(as.character(x), as.character(levels))
  list(codes = as.integer(codes), levels = as.character(levels))
}

# The tree the pruning engine reads: every node with more than two children
# (the basal trifurcation of an unrooted tree among them) becomes a chain of
# bifurcations joined by zero-length edges. P(0) = I, so the likelihood and
# the marginal states of the original nodes are those of the polytomy; the
# added nodes are numbered after the original ones, whose numbers stay.
mk_bifurcating <- function(tree) {
  n_tip <- length(tree$tip.label)
  children <- split(seq_len(nrow(tree$edge)), factor(tree$edge[, 1L],
                                                       levels = n_tip + seq_len(tree$Nnode)))
  wide <- children[lengths(children) > 2L]
  if (!length(wide)) return(tree)
  edge <- tree$edge
  len <- tree$edge.length
  next_node <- n_tip + tree$Nnode
  new_edge <- list()
  new_len <- list()
  for (rows in wide) {
    parent <- edge[rows[1L], 1L]
    # The first child stays under the node; the others hang from a chain of
    # new nodes below it, the last two under the chain's last node.
    for (j in 2:(length(rows) - 1L)) {
      next_node <- next_node + 1L
      new_edge[[length(new_edge) + 1L]] <- c(parent, next_node)
      new_len[[length(new_len) + 1L]] <- 0
      edge[rows[j], 1L] <- next_node
      parent <- next_node
    }
    edge[rows[length(rows)], 1L] <- parent
  }
  tree$edge <- rbind(edge, do.call(rbind, new_edge))
  tree$edge.length <- c(len, unlist(new_len))
  tree$Nnode <- next_node - n_tip
  tree$node.label <- NULL
  attr(tree, "order") <- NULL
  tree
}

# The pruning reads any number of children per node but needs at least two.
mk_check_no_singles <- function(tree) {
  if (any(tabulate(tree$edge[, 1L]) == 1L)) {
    tw_stop("tree has nodes with a single child; the Mk fit needs at least two children ",
            "per node (remove them with ape::collapse.singles(tree)).")
  }
}

# Refuses a character no Mk model can give a positive likelihood: two tips
# joined by a path of zero-length edges (no time to change) with different
# states.
mk_check_possible <- function(tree, states, levels) {
  len <- tree$edge.length
  if (all(len > 0)) return(invisible())
  tree <- ape::reorder.phylo(tree, "cladewise")
  n_tip <- length(tree$tip.label)
  # Each node joins the group of its parent across a zero-length edge; in
  # preorder a parent's group is settled before its children's.
  group <- seq_len(n_tip + tree$Nnode)
  for (e in which(tree$edge.length == 0)) {
    group[tree$edge[e, 2L]] <- group[tree$edge[e, 1L]]
  }
  tips <- which(!is.na(states))
  clash <- tapply(states[tips], group[tips], function(s) length(unique(s)) > 1L)
  if (!any(clash)) return(invisible())
  g <- as.integer(names(clash)[clash][1L])
  pair <- tips[group[tips] == g]
  pair <- pair[!duplicated(states[pair])][1:2]
  tw_stop("x cannot be fitted: tips '", tree$tip.label[pair[1L]], "' (", levels[states[pair[1L]]],
          ") and '", tree$tip.label[pair[2L]], "' (", levels[states[pair[2L]]], ") are joined by ",
          "branches of length zero, so no Mk model gives the data a positive likelihood; ",
          "give those branches a length or drop one of the tips.")
}

# Fits an Mk model to `states` (1-based codes in tip order, no NA) on a
# tree read from its basal node (polytomies allowed), and returns rates,
# log-likelihood, marginal states of the internal nodes and the diagnostics
# of the fit. `restart_seeds` give the optimiser fresh starts when it does
# not converge; they draw from their own seeds and leave the caller's random
# stream as it was.
mk_fit <- function(tree, states, k, model = "ER", threads = 1L, restart_seeds = integer(),
                   levels = as.character(seq_len(k))) {
  mk_check_possible(tree, states, levels)
  tree <- ape::reorder.phylo(tree, "postorder")
  n_node <- tree$Nnode
  node_labels <- tree$node.label
  original <- tree
  tree <- mk_bifurcating(tree)
  if (!identical(tree, original)) tree <- ape::reorder.phylo(tree, "postorder")
  idx <- mk_rate_index(model, k)
  n_par <- max(idx)
  n_tip <- length(states)
  er <- n_par == 1L && all(idx[row(idx) != col(idx)] == 1L)
  ws <- tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, states, idx,
                as.integer(threads))
  on.exit(tw_call("fast_ace_fit_release_cpp", ws), add = TRUE)
  deviance <- function(par) tw_call("fast_ace_fit_deviance_cpp", ws, par, FALSE)

  endpoint <- NA_character_
  reference <- NULL
  convergence <- 0L
  retries <- 0L
  recovered <- FALSE
  opt_message <- NA_character_
  if (er && any(tree$edge.length > 0)) {
    reference <- tw_call("fast_ace_er_reference_cpp", ws)
    rates <- reference$rates
    endpoint <- reference$diagnostics$endpoint
    convergence <- reference$convergence
  } else {
    start <- 0.1
    run <- function(start) {
      stats::nlminb(rep(start, n_par), deviance, lower = 0, upper = 1e50)
    }
    opt <- run(start)
    if (opt$convergence != 0L || !is.finite(opt$objective) || opt$objective >= 1e50) {
      # Fresh starts from seeded log-uniform rates around the first guess.
      for (seed in restart_seeds) {
        retries <- retries + 1L
        alt <- run(with_seed(seed, exp(stats::runif(1L, log(1e-3), log(10)))))
        if (alt$convergence == 0L && alt$objective < opt$objective) {
          opt <- alt
          recovered <- TRUE
          break
        }
      }
    }
    rates <- opt$par
    convergence <- as.integer(opt$convergence != 0L || opt$objective >= 1e50)
    if (convergence != 0L) opt_message <- opt$message
  }

  node_names <- if (!is.null(node_labels) && all(nzchar(node_labels))) {
    node_labels
  } else {
    as.character(n_tip + seq_len(n_node))
  }
  if (length(rates) == 1L && is.infinite(rates) && all(tree$edge.length > 0)) {
    # Instantaneous mixing: every branch forgets its start, so each node's
    # marginal state is the stationary (uniform) distribution whatever the
    # tips say, and the likelihood is that of independent tips.
    lik_anc <- matrix(1 / k, tree$Nnode, k)
    loglik <- reference$loglik
  } else if (length(rates) == 1L && is.infinite(rates)) {
    # The same limit, but nodes joined to others by zero-length edges keep
    # their states: a rate at which every positive edge has forgotten its
    # start to the last bit (exp(-1000) underflows) gives those marginals.
    mixing <- 1000 / (k * min(tree$edge.length[tree$edge.length > 0]))
    lik_anc <- tw_call("fast_ace_fit_liks_cpp", ws, mixing, FALSE, FALSE)$lik.anc
    loglik <- reference$loglik
  } else {
    liks <- tw_call("fast_ace_fit_liks_cpp", ws, rates, FALSE, FALSE)
    lik_anc <- liks$lik.anc
    loglik <- liks$loglik
  }
  stability <- tw_call("fast_ace_fit_stability_cpp", ws)
  recoveries <- c(er_recoveries = tw_call("fast_ace_fit_recoveries_cpp", ws),
                  stable_recoveries = stability[1L], probability_recoveries = stability[2L])
  lik_anc <- lik_anc[seq_len(n_node), , drop = FALSE]
  dimnames(lik_anc) <- list(node_names, NULL)
  list(rates = rates, rate_index = idx, loglik = loglik, n_par = n_par,
       lik_anc = lik_anc, endpoint = endpoint, convergence = convergence,
       optimizer_message = opt_message, retries = retries, recovered = recovered,
       recoveries = recoveries, reference = reference, tree = original)
}

# Evaluates `expr` under `seed` and puts the caller's random stream back.
with_seed <- function(seed, expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()), add = TRUE)
  set.seed(seed)
  expr
}
