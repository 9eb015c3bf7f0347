# Rate-box bound: boxes of decreasing radius around a three-state rate vector
# on a 100-tip tree with a 2000-column bank. Per-box time (medians of the
# elapsed and of the CPU time, which a loaded machine inflates less) and
# width of the p-value bound with interval pruning alone (correlation 0) and
# with the shared-generator Taylor refinement (correlation 2). The first
# call on the workspace, which builds its pattern caches, is not timed.
suppressPackageStartupMessages({
  library(tarnwick)
  library(ape)
})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
call <- tw

set.seed(1)
tree <- rtree(100)
tree$edge.length <- tree$edge.length / 5 + 0.01
rec <- call("compile_tree_cpp", tree$edge, tree$edge.length, 100L)
rates <- c(0.30, 0.20, 0.40, 0.25, 0.35, 0.30)
index <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
q <- matrix(0, 3, 3)
q[index > 0] <- rates[index[index > 0]]
diag(q) <- -rowSums(q)
sim <- function() as.integer(rTraitDisc(tree, model = q, k = 3, states = 1:3, root.value = sample(3, 1)))
bank <- vapply(seq_len(2000), function(i) sim(), integer(100))
tail <- c(TRUE, runif(1999) < 0.3)

# Proposal log-densities: the bank's log-likelihood bounds at the centre.
ws0 <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, cbind(rep(0, 2000), 0), tail, FALSE)
proposal <- call("heterogeneity_nuisance_box_cpp", ws0, rates, rates, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
ws <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, unclass(proposal), tail, FALSE)

time_box <- function(lower, upper, correlation, reps = 7, workspace = ws) {
  run <- function() call("heterogeneity_nuisance_box_cpp", workspace, lower, upper, 0, FALSE, 12L, TRUE, correlation)
  r <- run()
  t <- timed(run, reps)
  c(ms = 1000 * t[["elapsed"]], cpu_ms = 1000 * t[["cpu"]], width = r$upper - r$lower)
}

cat(sprintf("load average at start: %s\n", load_avg()))
rows <- lapply(c(0.10, 0.05, 0.02, 0.01), function(radius) {
  lower <- rates * (1 - radius)
  upper <- rates * (1 + radius)
  a <- time_box(lower, upper, 0L)
  b <- time_box(lower, upper, 2L)
  data.frame(radius = radius, ms_c0 = a[["ms"]], cpu_c0 = a[["cpu_ms"]], width_c0 = a[["width"]],
             ms_c2 = b[["ms"]], cpu_c2 = b[["cpu_ms"]], width_c2 = b[["width"]],
             narrowing = a[["width"]] / b[["width"]])
})
cat(sprintf("load average at end: %s\n", load_avg()))
cat(sprintf("unique patterns: %d\n", call("heterogeneity_nuisance_box_cpp", ws, rates, rates, 0, FALSE, 12L, TRUE, 0L)$n_unique_patterns))
print(do.call(rbind, rows), digits = 4, row.names = FALSE)

# Fast, wide pair: the same tree with a bank of 80 columns simulated under a
# generator whose exchange between states 1 and 2 is fast (n_tip x patterns
# stays under the transient refinement's 8192). Boxes of decreasing radius
# in the fast pair, the slow rates +-20%. Per-box time (median) and width
# with interval pruning alone (correlation 0), the Taylor refinement
# (correlation 2) and the transient refinement (correlation 4).
fast_pair_section <- function() {
  centre <- c(4, 0.05, 5, 0.06, 0.04, 0.05)  # q12, q13, q21, q23, q31, q32
  qf <- matrix(0, 3, 3)
  qf[index > 0] <- centre[index[index > 0]]
  diag(qf) <- -rowSums(qf)
  set.seed(2)
  fast_bank <- vapply(seq_len(80), function(i) {
    as.integer(rTraitDisc(tree, model = qf, k = 3, states = 1:3, root.value = sample(3, 1)))
  }, integer(100))
  fast_tail <- c(TRUE, runif(79) < 0.3)
  w0 <- call("heterogeneity_nuisance_prepare_cpp", rec, fast_bank, index, cbind(rep(0, 80), 0), fast_tail, FALSE)
  prop <- call("heterogeneity_nuisance_box_cpp", w0, centre, centre, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
  fw <- call("heterogeneity_nuisance_prepare_cpp", rec, fast_bank, index, unclass(prop), fast_tail, FALSE)
  fast <- c(1, 3)
  rows <- lapply(c(0.20, 0.05, 0.02, 0.01), function(radius) {
    lower <- centre * 0.8
    upper <- centre * 1.2
    lower[fast] <- centre[fast] * (1 - radius)
    upper[fast] <- centre[fast] * (1 + radius)
    a <- time_box(lower, upper, 0L, workspace = fw)
    b <- time_box(lower, upper, 2L, workspace = fw)
    d <- time_box(lower, upper, 4L, workspace = fw)
    data.frame(radius = radius, ms_c0 = a[["ms"]], width_c0 = a[["width"]], ms_c2 = b[["ms"]],
               width_c2 = b[["width"]], ms_c4 = d[["ms"]], width_c4 = d[["width"]],
               narrowing = a[["width"]] / d[["width"]])
  })
  cat(sprintf("fast pair: unique patterns %d\n", call("heterogeneity_nuisance_box_cpp", fw, centre, centre, 0, FALSE, 12L, TRUE, 0L)$n_unique_patterns))
  print(do.call(rbind, rows), digits = 4, row.names = FALSE)
}
fast_pair_section()

# Forest refinement and mass bound: boxes where interval pruning is loose.
# Per box the median time and the p-value interval with interval pruning
# alone (correlation 0), the forest refinement (correlation 3) and the mass
# bound (correlation 4), the upper ends before each refinement, and the
# range of the exact p-value over rate vectors sampled in the box (double
# precision pruning; corners, centre and random draws).

refine_bank <- function(n_tip, n_col, centre, seed, copies = 1) {
  set.seed(seed)
  tree <- rtree(n_tip)
  tree$edge.length <- tree$edge.length / 2 + 0.3
  rec <- tw("compile_tree_cpp", tree$edge, tree$edge.length, as.integer(n_tip))
  q <- matrix(0, 3, 3)
  q[index > 0] <- centre[index[index > 0]]
  diag(q) <- -rowSums(q)
  sim <- function() as.integer(rTraitDisc(tree, model = q, k = 3, states = 1:3, root.value = sample(3, 1)))
  bank <- vapply(seq_len(n_col), function(i) sim(), integer(n_tip))
  tail <- c(TRUE, runif(n_col - 1) < 0.3)
  if (copies > 1) {
    # Every column again copies - 1 times, never in the tail, and the
    # constant patterns: no pattern's tail share then exceeds 1 / copies,
    # which is the cap the mass bound can reach without rate information.
    bank <- cbind(bank[, rep(seq_len(n_col), copies)], matrix(rep(1:3, each = n_tip), n_tip))
    tail <- c(tail, rep(FALSE, (copies - 1) * n_col + 3))
  }
  prepare <- function(p) tw("heterogeneity_nuisance_prepare_cpp", rec, bank, index, p, tail, FALSE)
  ll <- tw("heterogeneity_nuisance_box_cpp", prepare(matrix(0, ncol(bank), 2)), centre, centre, 0,
           TRUE, 12L, TRUE, 0L)$log_likelihood
  proposal <- cbind(ll[, 1] - 0.01, ll[, 2] + 0.01)
  list(ws = prepare(proposal), tree = tree, bank = bank, tail = tail, proposal = proposal)
}

# Exact p-value range over sampled rate vectors, in double precision.
sampled_range <- function(fx, lower, upper, n_random = 12) {
  tree <- reorder(fx$tree, "postorder")
  n <- Ntip(tree)
  key <- apply(fx$bank, 2, paste, collapse = ",")
  patterns <- fx$bank[, !duplicated(key), drop = FALSE]
  pattern_of <- match(key, key[!duplicated(key)])
  pick <- function(bits) ifelse(bits, upper, lower)
  samples <- c(list(lower, upper, pick(rep(c(TRUE, FALSE), 3)), 0.5 * lower + 0.5 * upper),
               lapply(seq_len(n_random), function(i) runif(6, lower, upper)))
  p <- vapply(samples, function(rates) {
    q <- matrix(0, 3, 3)
    q[index > 0] <- rates[index[index > 0]]
    diag(q) <- -rowSums(q)
    P <- lapply(tree$edge.length, function(t) expm::expm(q * t))
    lik <- vapply(seq_len(ncol(patterns)), function(j) {
      L <- matrix(1, n + tree$Nnode, 3)
      for (v in seq_len(n)) L[v, ] <- as.numeric(1:3 == patterns[v, j])
      for (e in seq_len(nrow(tree$edge))) {
        L[tree$edge[e, 1], ] <- L[tree$edge[e, 1], ] * as.vector(P[[e]] %*% L[tree$edge[e, 2], ])
      }
      sum(L[n + 1, ]) / 3
    }, 0)
    w <- lik[pattern_of] / exp(rowMeans(fx$proposal))
    sum(w[fx$tail]) / sum(w)
  }, 0)
  range(p)
}

refine_row <- function(fx, lower, upper, gamma, reps = 3) {
  run <- function(correlation) {
    r <- NULL
    t <- timed(function() r <<- tw("heterogeneity_nuisance_box_cpp", fx$ws, lower, upper, gamma,
                                    FALSE, 12L, TRUE, correlation), reps)
    c(ms = 1000 * t[["cpu"]], lower = r$lower, upper = r$upper,
      before_forest = if (is.null(r$P_upper_before_forest)) NA else r$P_upper_before_forest,
      before_mass = if (is.null(r$P_upper_before_mass)) NA else r$P_upper_before_mass,
      cells = if (is.null(r$forest_cells)) NA else r$forest_cells)
  }
  a <- run(0L)
  f <- run(3L)
  m <- run(4L)
  truth <- sampled_range(fx, lower, upper)
  data.frame(gamma = gamma, ms_c0 = a[["ms"]], width_c0 = a[["upper"]] - a[["lower"]],
             ms_c3 = f[["ms"]], up_before_forest = f[["before_forest"]], cells = f[["cells"]],
             lo_c3 = f[["lower"]], up_c3 = f[["upper"]],
             ms_c4 = m[["ms"]], up_before_mass = m[["before_mass"]], up_c4 = m[["upper"]],
             narrow_c3 = (a[["upper"]] - a[["lower"]]) / (f[["upper"]] - f[["lower"]]),
             narrow_c4 = (a[["upper"]] - a[["lower"]]) / (m[["upper"]] - m[["lower"]]),
             true_lo = truth[1], true_hi = truth[2])
}

refinement_section <- function() {
  centre <- c(9, 10, 11, 10, 9, 12)
  cat("\nForest refinement and mass bound (fast-mixing rates around",
      paste(centre, collapse = " "), "; pendant branches >= 0.3)\n")
  cat(sprintf("load average: %s\n", load_avg()))
  for (setup in list(list(n = 8, copies = 1), list(n = 32, copies = 1), list(n = 64, copies = 1),
                    list(n = 8, copies = 2), list(n = 32, copies = 3))) {
    fx <- refine_bank(setup$n, 300, centre, seed = setup$n, copies = setup$copies)
    rows <- list()
    for (radius in c(0.02, 0.05, 0.2)) for (gamma in c(0, 0.5)) {
      rows[[length(rows) + 1]] <- cbind(radius = radius,
                                        refine_row(fx, centre * (1 - radius), centre * (1 + radius), gamma))
    }
    cat(sprintf("\n%d tips, %d columns%s\n", setup$n, ncol(fx$bank),
                if (setup$copies > 1) sprintf(" (%d copies of each, one in the tail at most, and the constant patterns)", setup$copies) else ""))
    print(do.call(rbind, rows), digits = 3, row.names = FALSE)
  }
}

refinement_section()
