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

# Fits an Mk model to `states` (1-based codes in tip order, no NA) on a
# binary tree, and returns rates, log-likelihood, marginal states of the
# internal nodes and the diagnostics of the fit. `restart_seeds` give the
# optimiser fresh starts when it does not converge; they draw from their
# own seeds and leave the caller's random stream as it was.
mk_fit <- function(tree, states, k, model = "ER", threads = 1L, restart_seeds = integer()) {
  tree <- ape::reorder.phylo(tree, "postorder")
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
  if (er && all(tree$edge.length > 0)) {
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

  node_names <- if (!is.null(tree$node.label) && all(nzchar(tree$node.label))) {
    tree$node.label
  } else {
    as.character(n_tip + seq_len(tree$Nnode))
  }
  if (length(rates) == 1L && is.infinite(rates)) {
    # Instantaneous mixing: every branch forgets its start, so each node's
    # marginal state is the stationary (uniform) distribution whatever the
    # tips say, and the likelihood is that of independent tips.
    lik_anc <- matrix(1 / k, tree$Nnode, k)
    loglik <- reference$loglik
  } else {
    liks <- tw_call("fast_ace_fit_liks_cpp", ws, rates, FALSE, FALSE)
    lik_anc <- liks$lik.anc
    loglik <- liks$loglik
  }
  stability <- tw_call("fast_ace_fit_stability_cpp", ws)
  recoveries <- c(er_recoveries = tw_call("fast_ace_fit_recoveries_cpp", ws),
                  stable_recoveries = stability[1L], probability_recoveries = stability[2L])
  dimnames(lik_anc) <- list(node_names, NULL)
  list(rates = rates, rate_index = idx, loglik = loglik, n_par = n_par,
       lik_anc = lik_anc, endpoint = endpoint, convergence = convergence,
       optimizer_message = opt_message, retries = retries, recovered = recovered,
       recoveries = recoveries, reference = reference, tree = tree)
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
