# Mk fits against the best of three peers: ancestral_states() with its
# default starts against ape::ace, castor::asr_mk_model and phytools::fitMk
# for ER, SYM and ARD, on the peers' own example data sets and on simulated
# 2-8-state characters.
#
# Each peer's fitted rate matrix is scored by this package's exact
# likelihood (root states summed, as ape::ace does): castor and fitMk
# average the root states (log k less), and castor's reported value also
# carries the error of its approximate matrix exponential (up to about 0.02
# log-likelihood units on 1,000 tips), so its own figure can sit above the
# exact value of its estimate. Both the exact scores and the reported ones
# (converted to the sum convention) are kept; the counts compare ours with
# the best exact peer score.
#
#   Rscript bench/mk_peers.R          # example data sets and simulated 2-8 states
#   Rscript bench/mk_peers.R quick    # 2-4 states only
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
for (p in c("ape", "castor", "phytools")) {
  if (!requireNamespace(p, quietly = TRUE)) stop(p, " is needed for this comparison")
}
quick <- "quick" %in% commandArgs(TRUE)

phytools_data <- function(name) {
  env <- new.env()
  utils::data(list = name, package = "phytools", envir = env)
  env[[name]]
}

# Characters as named vectors on their trees.
examples <- function() {
  anole <- phytools_data("anoletree")
  sunfish <- phytools_data("sunfish.data")
  bony <- phytools_data("bonyfish.data")
  flat <- phytools_data("flatworm.data")
  list(
    anole_ecomorph = list(tree = ape::as.phylo(anole), x = phytools::getStates(anole, "tips")),
    sunfish_feeding = list(tree = phytools_data("sunfish.tree"),
                           x = stats::setNames(sunfish$feeding.mode, rownames(sunfish))),
    bonyfish_spawning = list(tree = phytools_data("bonyfish.tree"),
                             x = stats::setNames(bony$spawning_mode, rownames(bony))),
    bonyfish_care = list(tree = phytools_data("bonyfish.tree"),
                         x = stats::setNames(bony$paternal_care, rownames(bony))),
    flatworm_habitat = list(tree = structure(phytools_data("flatworm.tree"), class = "phylo"),
                            x = stats::setNames(flat$Habitat, rownames(flat))))
}

# A k-state character under a random ARD generator on a random tree, with
# every state present at the tips.
simulated <- function(n, k, seed) {
  set.seed(seed)
  repeat {
    tree <- ape::rtree(n)
    Q <- matrix(stats::runif(k * k, 0.2, 1.5), k)
    diag(Q) <- 0
    diag(Q) <- -rowSums(Q)
    x <- ape::rTraitDisc(tree, model = Q * 0.8, k = k, states = letters[seq_len(k)])
    if (length(unique(x)) == k) return(list(tree = tree, x = stats::setNames(as.character(x), tree$tip.label)))
  }
}

# The exact summed log-likelihood of a generator on the model's pattern.
score <- function(tree, codes, idx, Q) {
  par <- vapply(seq_len(max(idx)), function(i) mean(Q[idx == i]), 0)
  if (anyNA(par) || any(par < 0)) return(NA_real_)
  tree <- ape::reorder.phylo(tarnwick:::mk_bifurcating(ape::reorder.phylo(tree, "postorder")),
                             "postorder")
  ws <- .Call(tarnwick:::`_tarnwick_fast_ace_fit_prepare_cpp`, tree$edge, tree$edge.length,
              codes, idx, 1L)
  on.exit(.Call(tarnwick:::`_tarnwick_fast_ace_fit_release_cpp`, ws))
  dev <- .Call(tarnwick:::`_tarnwick_fast_ace_fit_deviance_cpp`, ws, par, FALSE)
  if (dev >= 1e50) NA_real_ else -dev / 2
}

# A peer's fit, or NULL when it fails or runs past `limit` seconds (ape and
# fitMk take minutes on the many rates of ARD fits with 6 or more states;
# castor's compiled search cannot be stopped).
quietly <- function(expr, limit = 120) {
  out <- NULL
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  utils::capture.output(out <- suppressWarnings(suppressMessages(tryCatch(expr, error = function(e) NULL))))
  out
}

# The fitted generator of each peer (states in sorted order) and its own
# log-likelihood converted to the sum over root states.
peer_fits <- function(tree, x, model, k) {
  f <- factor(x[tree$tip.label])
  Qof <- function(idx, rates) {
    Q <- matrix(0, k, k)
    on <- !is.na(idx) & idx > 0
    Q[on] <- rates[idx[on]]
    diag(Q) <- -rowSums(Q)
    Q
  }
  a <- quietly(ape::ace(f, tree, type = "discrete", model = model))
  cs <- quietly(castor::asr_mk_model(tree, as.integer(f), Nstates = k, rate_model = model,
                                     root_prior = "flat", Ntrials = 1))
  fm <- quietly(phytools::fitMk(tree, f, model = model, pi = "equal"))
  list(ape = if (!is.null(a) && !anyNA(a$rates)) list(Q = Qof(a$index.matrix, a$rates), reported = a$loglik),
       castor = if (!is.null(cs) && isTRUE(cs$success)) list(Q = cs$transition_matrix,
                                                             reported = cs$loglikelihood + log(k)),
       fitMk = if (!is.null(fm)) list(Q = unclass(phytools::as.Qmatrix(fm)), reported = fm$logLik + log(k)))
}

compare <- function(name, tree, x, model) {
  set.seed(1)
  t_ours <- system.time(ours <- ancestral_states(tree, x, model))[["user.self"]]
  k <- length(ours$levels)
  idx <- tarnwick:::mk_rate_index(model, k)
  codes <- match(ours$states, ours$levels)
  tree_used <- ours$tree
  # The peers fit the tree as the user gave it (fitMk fails on the same tree
  # in postorder), pruned to the tips with data.
  given <- if (setequal(tree$tip.label, names(ours$states))) tree else tree_used
  t_peers <- system.time(peers <- peer_fits(given, ours$states,
                     model, k))[["elapsed"]]
  exact <- vapply(peers, function(p) if (is.null(p)) NA_real_ else score(tree_used, codes, idx, p$Q), 0)
  reported <- vapply(peers, function(p) if (is.null(p)) NA_real_ else p$reported, 0)
  names(exact) <- names(reported) <- c("ape", "castor", "fitMk")
  best <- if (all(is.na(exact))) NA_real_ else max(exact, na.rm = TRUE)
  data.frame(data = name, k = k, tips = length(codes), model = model, starts = ours$starts,
             ours = ours$logLik, ape = exact[["ape"]], castor = exact[["castor"]],
             fitMk = exact[["fitMk"]], best_peer = best, peers = sum(!is.na(exact)), gap = ours$logLik - best,
             gap_reported = ours$logLik - suppressWarnings(max(reported, na.rm = TRUE)), ours_s = t_ours,
             peers_s = t_peers)
}

cases <- list()
if (!quick) {
  for (nm in names(ex <- examples())) cases[[length(cases) + 1L]] <- c(list(name = nm), ex[[nm]])
}
states <- if (quick) 2:4 else 2:8
# Peers fit many-state ARD models slowly (56 rates at 8 states): one
# character of 100 tips per state count from 5 states up.
for (k in states) for (rep in if (k <= 4) 1:2 else 1L) {
  n <- if (k <= 4) 120 else 100
  d <- simulated(n, k, 100 * k + rep)
  cases[[length(cases) + 1L]] <- c(list(name = sprintf("sim_k%d_%d", k, rep)), d)
}

rows <- list()
for (cs in cases) for (model in c("ER", "SYM", "ARD")) {
  k <- length(unique(stats::na.omit(as.character(cs$x))))
  if (model == "SYM" && k == 2) next
  rows[[length(rows) + 1L]] <- compare(cs$name, cs$tree, cs$x, model)
  r <- rows[[length(rows)]]
  message(sprintf("%-18s %-3s k=%d gap %+.2e (peers %.0f s)", r$data, r$model, r$k, r$gap,
                  r$peers_s))
}
out <- do.call(rbind, rows)
cat("load average:", load_avg(), "\n")
print(format(out, digits = 6), row.names = FALSE)
# Within 1e-6 of the best peer counts as a tie: the optimisers stop at
# their own tolerances around the same optimum.
gap <- out$gap[!is.na(out$gap)]
cat(sprintf(paste0("%d fits (%d with no peer result): %d above the best peer, %d tied ",
                   "(within 1e-6), %d below; largest shortfall %.3g (exact scores)\n"),
            nrow(out), sum(is.na(out$gap)), sum(gap > 1e-6), sum(abs(gap) <= 1e-6),
            sum(gap < -1e-6), max(0, -min(gap))))
rep_gap <- out$gap_reported[is.finite(out$gap_reported)]
cat(sprintf("against the peers' reported values: %d below, largest shortfall %.3g\n",
            sum(rep_gap < -1e-6), max(0, -min(rep_gap))))
