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

# Whether the pattern `small` constrains `large`: every rate of `large` maps
# to one rate of `small` (rates set equal) or to 0 (set to zero).
mk_nested <- function(small, large) {
  off <- row(large) != col(large)
  if (!identical(dim(small), dim(large))) return(FALSE)
  if (any(small[off & large == 0L] != 0L)) return(FALSE)
  cells <- off & large > 0L
  all(tapply(small[cells], large[cells], function(v) length(unique(v)) == 1L))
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

# The levels of a factor that occur in it, in their order: what
# levels(droplevels(x)) gives, at a tenth of its cost on every small call.
used_levels <- function(x) levels(x)[tabulate(x, nlevels(x)) > 0L]

# Discrete states from what a user holds: factor, character, logical or
# whole numbers. Returns 1-based codes and the levels they index.
discrete_states <- function(x, levels = NULL, arg = "traits") {
  if (is.numeric(x) && any(!is.na(x) & (x != round(x) | !is.finite(x)))) {
    tw_stop(arg, " looks continuous (it has non-integer values); a discrete character ",
            "is a factor, a character vector or whole-number codes.")
  }
  if (is.null(levels)) {
    levels <- if (is.factor(x)) used_levels(x) else sort(unique(x[!is.na(x)]))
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
  # Without single-child nodes (refused before the fit), n - 1 internal
  # nodes means every node has two children.
  if (tree$Nnode == n_tip - 1L && all(tabulate(tree$edge[, 1L]) != 1L)) return(tree)
  # Edge rows of each node with more than two children, in edge order
  # (split() over a million parents costs seconds; ordering costs less).
  counts <- tabulate(tree$edge[, 1L], n_tip + tree$Nnode)
  rows <- which(counts[tree$edge[, 1L]] > 2L)
  if (!length(rows)) return(tree)
  rows <- rows[order(tree$edge[rows, 1L], rows)]
  wide <- unname(split(rows, cumsum(c(TRUE, diff(tree$edge[rows, 1L]) != 0L))))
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
  n_tip <- length(tree$tip.label)
  # Each node joins the group of its parent across a zero-length edge: the
  # group is the top of its chain of zero-length edges, found by pointer
  # jumping (each round doubles the length of chain followed).
  group <- seq_len(n_tip + tree$Nnode)
  zero <- tree$edge.length == 0
  group[tree$edge[zero, 2L]] <- tree$edge[zero, 1L]
  repeat {
    up <- group[group]
    if (identical(up, group)) break
    group <- up
  }
  tips <- which(!is.na(states))
  if (!length(tips)) return(invisible())
  # A group with two or more distinct states among its tips clashes.
  key <- as.numeric(group[tips]) * (max(states[tips]) + 1) + states[tips]
  first <- group[tips][!duplicated(key)]
  clashing <- first[duplicated(first)]
  if (!length(clashing)) return(invisible())
  pair <- tips[group[tips] == min(clashing)]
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
                   levels = as.character(seq_len(k)), search = NULL, root = NULL) {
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
  root <- if (is.null(root)) mk_root_prior("sum", k) else root
  # Under equal rates the stationary distribution is uniform.
  if (er && root$name == "stationary") root <- mk_root_prior("equal", k)
  summed <- root$mode == 0L
  ws <- .Call(`_tarnwick_fast_ace_fit_prepare_cpp`, tree$edge, tree$edge.length, states, idx,
                as.integer(threads))
  on.exit(.Call(`_tarnwick_fast_ace_fit_release_cpp`, ws), add = TRUE)
  deviance <- if (summed) {
    function(par) .Call(`_tarnwick_fast_ace_fit_deviance_cpp`, ws, par, FALSE)
  } else {
    function(par) .Call(`_tarnwick_fast_ace_fit_root_cpp`, ws, par, root$mode, root$weights, FALSE)
  }

  endpoint <- NA_character_
  reference <- NULL
  convergence <- 0L
  retries <- 0L
  recovered <- FALSE
  opt_message <- NA_character_
  start_logliks <- NULL
  starts_at_best <- 1L
  if (er && summed && any(tree$edge.length > 0)) {
    reference <- .Call(`_tarnwick_fast_ace_er_reference_cpp`, ws)
    rates <- reference$rates
    endpoint <- reference$diagnostics$endpoint
    convergence <- reference$convergence
  } else {
    search <- if (is.null(search)) mk_search_control(NULL) else search
    if (is.na(search$starts)) search$starts <- mk_default_starts(n_par)
    objective <- mk_objective(ws, deviance, root, n_par, search$progress)
    on.exit(objective$done(), add = TRUE)
    # Every step takes the analytic gradient: a few passes where nlminb's
    # own differences take one per rate. The first start (all rates 0.1)
    # searches the rates themselves, climbing from small rates to the first
    # peak; the others search log rates, where rates a thousand times apart
    # take steps of the same size (on the rates themselves, starts far from
    # the typical rate crawled for hundreds of steps). A log step can leap
    # past a peak onto a ridge that flattens towards infinite rates, which
    # the first start does not. The box reaches far beyond any rate the data
    # can tell apart from 0 or from instantaneous change.
    polish <- function(start) {
      stats::nlminb(start, objective$value, objective$gradient, lower = 0, upper = 1e50,
                    control = search$nlminb)
    }
    # The starts' typical rate: the equal-rates fit of the same tree and
    # character, run on this workspace (whatever its pattern), so no second
    # workspace is built for it.
    scale <- if (search$starts > 1L) .Call(`_tarnwick_fast_ace_fit_rate_scale_cpp`, ws) else 0.1
    box <- log(scale) + c(-25, 15)
    run_log <- function(start) {
      opt <- stats::nlminb(pmin(pmax(log(start), box[1L]), box[2L]),
                           function(theta) objective$value(exp(theta)),
                           function(theta) objective$gradient(exp(theta)) * exp(theta),
                           lower = box[1L], upper = box[2L], control = search$nlminb)
      opt$par <- exp(opt$par)
      opt
    }
    failed <- function(opt) {
      opt$convergence != 0L || !is.finite(opt$objective) || opt$objective >= 1e50
    }
    objective$start(1L, search$starts)
    opt <- polish(rep(0.1, n_par))
    if (failed(opt)) {
      # Fresh starts from seeded log-uniform rates around the first guess.
      for (seed in restart_seeds) {
        retries <- retries + 1L
        alt <- run_log(rep(with_seed(seed, exp(stats::runif(1L, log(1e-3), log(10)))), n_par))
        if (alt$convergence == 0L && alt$objective < opt$objective) {
          opt <- alt
          recovered <- TRUE
          break
        }
      }
    }
    runs <- list(opt)
    if (search$starts > 1L) {
      more <- mk_starts(n_par, scale, search$starts)
      for (i in seq_along(more)) {
        objective$start(i + 1L, search$starts)
        runs[[i + 1L]] <- run_log(more[[i]])
      }
    }
    objectives <- vapply(runs, function(o) if (is.finite(o$objective)) o$objective else Inf, 0)
    # The first start stays unless another is better by more than the
    # optimiser's own noise. The best is then polished once more from where
    # it stopped, on the rates themselves, where a rate can reach 0 exactly.
    best <- which.min(objectives)
    if (objectives[best] < objectives[1L] - 2e-6) opt <- runs[[best]]
    if (is.finite(opt$objective) && opt$objective < 1e50) {
      polished <- polish(opt$par)
      if (polished$objective <= opt$objective) opt <- polished
    }
    starts_at_best <- sum(objectives <= opt$objective + 2e-4)
    start_logliks <- -0.5 * objectives + root$offset
    rates <- opt$par
    convergence <- as.integer(failed(opt))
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
    lik_anc <- .Call(`_tarnwick_fast_ace_fit_liks_cpp`, ws, mixing, FALSE, FALSE)$lik.anc
    loglik <- reference$loglik
  } else {
    liks <- if (summed) {
      .Call(`_tarnwick_fast_ace_fit_liks_cpp`, ws, rates, FALSE, FALSE)
    } else {
      .Call(`_tarnwick_fast_ace_fit_root_cpp`, ws, rates, root$mode, root$weights, TRUE)
    }
    lik_anc <- liks$lik.anc
    loglik <- liks$loglik
  }
  loglik <- loglik + root$offset
  stability <- .Call(`_tarnwick_fast_ace_fit_stability_cpp`, ws)
  recoveries <- c(er_recoveries = .Call(`_tarnwick_fast_ace_fit_recoveries_cpp`, ws),
                  stable_recoveries = stability[1L], probability_recoveries = stability[2L])
  lik_anc <- lik_anc[seq_len(n_node), , drop = FALSE]
  dimnames(lik_anc) <- list(node_names, NULL)
  list(rates = rates, rate_index = idx, loglik = loglik, n_par = n_par,
       lik_anc = lik_anc, endpoint = endpoint, convergence = convergence,
       optimizer_message = opt_message, retries = retries, recovered = recovered,
       recoveries = recoveries, reference = reference, tree = original,
       starts = length(start_logliks) + is.null(start_logliks), starts_at_best = starts_at_best,
       start_logliks = if (is.null(start_logliks)) loglik else start_logliks,
       root_prior = root$name)
}

# The deviance and its gradient for nlminb, which asks for them one after the
# other at the same rates: one pass gives both. Where the analytic gradient
# is unavailable (stationary or conditional root weights, which move with
# the rates, or an eigen-decomposition the engine does not trust) central
# differences of the deviance stand in. Shows a progress bar over the starts
# when `progress`, and checks for an interrupt at every evaluation.
mk_objective <- function(ws, deviance, root, n_par, progress) {
  last <- NULL
  analytic <- root$mode <= 1L
  bar <- NULL
  evaluate <- function(par) {
    if (!is.null(last) && identical(last$par, par)) return(last)
    evaluations <<- evaluations + 1L
    if (!is.null(bar)) {
      cli::cli_progress_update(id = bar, set = bar_at,
                               status = paste(evaluations, "likelihood evaluations"))
    }
    out <- if (analytic) .Call(`_tarnwick_fast_ace_fit_gradient_cpp`, ws, par, root$weights)
    if (analytic && is.null(out$gradient)) {
      # Rates at zero make Q defective (repeated eigenvalues without their
      # eigenvectors); the gradient a hair inside the domain is the limit's.
      inside <- .Call(`_tarnwick_fast_ace_fit_gradient_cpp`, ws, pmax(par, 1e-6 * max(par, 1e-12)),
                        root$weights)
      if (!is.null(inside$gradient)) out <- list(deviance = deviance(par), gradient = inside$gradient)
    }
    if (is.null(out) || is.null(out$gradient)) {
      value <- deviance(par)
      h <- pmax(abs(par), 1e-8) * 1e-6
      gradient <- vapply(seq_len(n_par), function(i) {
        (deviance(replace(par, i, par[i] + h[i])) - deviance(replace(par, i, max(0, par[i] - h[i])))) /
          (h[i] + min(h[i], par[i]))
      }, 0)
      out <- list(deviance = value, gradient = gradient)
    }
    if (is.na(out$deviance)) out$deviance <- 1e50
    last <<- c(list(par = par), out)
    last
  }
  bar_at <- 0L
  evaluations <- 0L
  list(
    value = function(par) evaluate(par)$deviance,
    gradient = function(par) evaluate(par)$gradient,
    start = function(i, total) {
      # Many rates make even one start long: the bar then shows how far it
      # has come in likelihood evaluations.
      if (is.null(bar) && progress && (total > 1L || n_par > 50L)) {
        bar <<- cli::cli_progress_bar(
          "Mk rate search", total = total, clear = TRUE, .auto_close = FALSE,
          format = "{cli::pb_name} start {cli::pb_current}/{cli::pb_total} {cli::pb_bar} {cli::pb_status}")
      }
      bar_at <<- i - 1L
    },
    done = function() if (!is.null(bar)) cli::cli_progress_done(id = bar))
}

# Root weights of the likelihood: "sum" over root states with weight 1 (as
# ape::ace), "equal" weights 1/k (phytools::fitMk and castor: the sum less
# log k), the "stationary" distribution of Q, the root's conditional
# likelihoods ("fitzjohn", FitzJohn et al. 2009), or a given vector.
mk_root_prior <- function(root_prior, k, levels = NULL) {
  out <- list(name = NA_character_, mode = 0L, weights = rep(1, k), offset = 0)
  if (is.numeric(root_prior) && !is.object(root_prior)) {
    w <- root_prior
    if (!is.null(names(w)) && !is.null(levels)) {
      if (!setequal(names(w), levels) || anyDuplicated(names(w))) {
        tw_stop("root_prior is named but its names are not the states of x (",
                first_few(levels), ").")
      }
      w <- w[levels]
    }
    if (length(w) != k || anyNA(w) || any(!is.finite(w)) || any(w < 0) || sum(w) <= 0) {
      tw_stop("root_prior as a vector must hold ", k, " finite weights of at least 0, one per ",
              "state, not all 0.")
    }
    out$name <- "given"
    out$mode <- 1L
    out$weights <- as.numeric(w / sum(w))
    return(out)
  }
  name <- choose_one(root_prior, c("sum", "equal", "stationary", "fitzjohn"), "root_prior")
  out$name <- name
  switch(name,
    equal = out$offset <- -log(k),
    stationary = out$mode <- 2L,
    fitzjohn = out$mode <- 3L)
  out
}

# Settings of the rate search from what a user gives as `control`: the number
# of starts of a fit with more than one rate (by default set by the number
# of rates, mk_default_starts) and nlminb's own `iter.max`, `eval.max` and
# `rel.tol`.
mk_search_control <- function(control) {
  if (is.null(control)) control <- list()
  known <- c("starts", "iter.max", "eval.max", "rel.tol")
  if (!is.list(control) || is.object(control) || (length(control) &&
      (is.null(names(control)) || anyNA(names(control)) || !all(nzchar(names(control)))))) {
    tw_stop("control must be a named list, for example control = list(starts = 10).")
  }
  unknown <- setdiff(names(control), known)
  if (length(unknown)) {
    tw_stop("control has unknown setting", if (length(unknown) > 1L) "s", " ",
            first_few(unknown), "; it takes ", paste(known, collapse = ", "), ".")
  }
  whole <- function(x, name, max) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 1 || x > max || x != round(x)) {
      tw_stop("control$", name, " must be a whole number from 1 to ", format(max, big.mark = ","), ".")
    }
    as.integer(x)
  }
  starts <- if (is.null(control$starts)) NA_integer_ else whole(control$starts, "starts", 1000)
  nlminb <- list()
  for (name in c("iter.max", "eval.max")) {
    if (!is.null(control[[name]])) nlminb[[name]] <- whole(control[[name]], name, 1e6)
  }
  if (!is.null(control$rel.tol)) {
    tol <- control$rel.tol
    if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol <= 0 || tol >= 1) {
      tw_stop("control$rel.tol must be a number between 0 and 1.")
    }
    nlminb$rel.tol <- tol
  }
  list(starts = starts, nlminb = nlminb, progress = show_progress(NULL))
}

# Starts by default: surfaces with more rates have more optima (the 30 rates
# of a 6-state ARD fit on 82 tips need about 20 starts to find the best
# reliably), so 6 plus one for every two rates, at most 30.
mk_default_starts <- function(n_par) as.integer(min(30, 6 + n_par %/% 2))

# Starts after the first (0.1 for every rate, a single fit's start): the
# typical rate, a tenth and ten times it, then rates drawn log-uniformly
# within a factor 100 of it from R's generator, all drawn before any fit.
mk_starts <- function(n_par, scale, starts) {
  fixed <- list(rep(scale, n_par), rep(scale / 10, n_par), rep(scale * 10, n_par))
  out <- fixed[seq_len(min(starts - 1L, length(fixed)))]
  n_random <- starts - 1L - length(out)
  if (n_random > 0L) {
    u <- matrix(stats::runif(n_random * n_par, log(scale / 100), log(scale * 100)), n_par)
    out <- c(out, lapply(seq_len(n_random), function(j) exp(u[, j])))
  }
  out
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
