# Before/after comparison of the rate-box bound over many boxes.
#
#   Rscript tools/compare-rate-box.R snapshot FILE   # run the cases, saveRDS to FILE
#   Rscript tools/compare-rate-box.R compare A B     # identical() on two snapshots
#
# Every case calls heterogeneity_nuisance_box_cpp against the installed build
# (R_LIBS=.lib) and records the whole result list (or the error message).
# The cases cross box radii from 30% down to a point box with the
# correlation modes, gamma, the sharpened dot product, the boundary power
# and the likelihood matrix, on the rate-box benchmark's tree with a subset
# of its bank, on small trees with missing tips, rates fixed or shared
# between entries, unbounded rates, and equal-rates models with 2 to 5
# states. Two builds agree when every record is identical().
#
# The Taylor-model arithmetic has AVX2, SSE2 and scalar forms that must give
# the same bits; on a machine with AVX2 the narrower ones run only in a build
# with `#define TARNWICK_TAYLOR_NO_AVX2` (or TARNWICK_TAYLOR_SCALAR) atop
# src/bounds/taylor.cpp, which this comparison should also cover.
suppressPackageStartupMessages(library(ape))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[[1]] == "compare") {
  a <- readRDS(args[[2]]); b <- readRDS(args[[3]])
  if (!identical(names(a), names(b))) stop("the snapshots hold different cases")
  d <- names(a)[!vapply(names(a), function(n) identical(a[[n]], b[[n]]), logical(1))]
  if (length(d)) {
    cat(length(d), "of", length(a), "result lists differ:\n", paste0("  ", d, "\n"), sep = "")
    quit(status = 1)
  }
  cat("identical:", length(a), "result lists\n")
  quit(status = 0)
}
if (!(length(args) == 2 && args[[1]] == "snapshot")) stop("usage: compare-rate-box.R snapshot FILE | compare A B")
suppressPackageStartupMessages(library(tarnwick))

call <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
record <- function(expr) tryCatch(expr, error = function(e) list(error = conditionMessage(e)))

out <- list()
box <- function(name, ws, lower, upper, gamma, loglik, power, sharpen, correlation) {
  out[[name]] <<- record(call("heterogeneity_nuisance_box_cpp", ws, lower, upper, gamma, loglik,
                              as.integer(power), sharpen, as.integer(correlation)))
}

index3 <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
simulate_bank <- function(tree, q, n_col, k) {
  vapply(seq_len(n_col), function(i) {
    as.integer(rTraitDisc(tree, model = q, k = k, states = seq_len(k), root.value = sample(k, 1)))
  }, integer(Ntip(tree)))
}
generator <- function(index, rates) {
  q <- matrix(0, nrow(index), nrow(index))
  q[index > 0] <- rates[index[index > 0]]
  diag(q) <- -rowSums(q)
  q
}
# Workspace with proposals from the bank's likelihood bounds at `centre`.
workspace <- function(rec, bank, index, centre, tail, equal_rates, spread = 0) {
  n <- ncol(bank)
  ws0 <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, cbind(rep(0, n), 0), tail, equal_rates)
  ll <- call("heterogeneity_nuisance_box_cpp", ws0, centre, centre, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
  call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, cbind(ll[, 1] - spread, ll[, 2] + spread),
       tail, equal_rates)
}

# ---- the benchmark's tree, 300 columns of its bank --------------------------
set.seed(1)
tree <- rtree(100)
tree$edge.length <- tree$edge.length / 5 + 0.01
rec <- call("compile_tree_cpp", tree$edge, tree$edge.length, 100L)
rates <- c(0.30, 0.20, 0.40, 0.25, 0.35, 0.30)
bank <- simulate_bank(tree, generator(index3, rates), 300, 3)
tail <- c(TRUE, runif(299) < 0.3)
ws <- workspace(rec, bank, index3, rates, tail, FALSE)
for (radius in c(0.3, 0.1, 0.05, 0.02, 0.01, 0.001, 0)) {
  for (correlation in 0:2) for (gamma in c(0, 1e-6, 0.05)) for (sharpen in c(TRUE, FALSE)) {
    box(sprintf("bench r=%g c=%d g=%g s=%d", radius, correlation, gamma, sharpen), ws,
        rates * (1 - radius), rates * (1 + radius), gamma, radius == 0.02, 12L, sharpen, correlation)
  }
}
# Some rates fixed (unused Taylor variables), boundary powers, the other modes.
for (fixed in list(c(2, 5), c(1, 3, 4, 6), 1:5)) {
  lower <- rates * 0.98
  upper <- rates * 1.02
  lower[fixed] <- upper[fixed] <- rates[fixed]
  for (correlation in 0:4) for (power in c(8L, 12L, 30L)) {
    box(sprintf("bench fixed=%s c=%d p=%d", paste(fixed, collapse = ""), correlation, power), ws,
        lower, upper, 1e-6, FALSE, power, TRUE, correlation)
  }
}
# Shared rate indices: a symmetric model with three rates.
index_sym <- matrix(c(0L, 1L, 2L, 1L, 0L, 3L, 2L, 3L, 0L), 3)
ws_sym <- workspace(rec, bank[, 1:120], index_sym, c(rates[1:3], 1, 1, 1), tail[1:120], FALSE)
for (radius in c(0.2, 0.03, 0.01)) for (correlation in c(0L, 1L, 2L, 4L)) for (gamma in c(0, 0.05)) {
  box(sprintf("sym r=%g c=%d g=%g", radius, correlation, gamma), ws_sym,
      c(rates[1:3], 1, 1, 1) * (1 - radius), c(rates[1:3], 1, 1, 1) * (1 + radius), gamma, TRUE, 12L,
      TRUE, correlation)
}

# ---- small trees with missing tips ------------------------------------------
for (seed in 1:4) {
  set.seed(100 + seed)
  n_tip <- c(6, 9, 17, 30)[seed]
  tr <- rtree(n_tip)
  tr$edge.length <- tr$edge.length + 0.01
  rc <- call("compile_tree_cpp", tr$edge, tr$edge.length, as.integer(n_tip))
  b <- matrix(sample(1:3, n_tip * 25, TRUE), n_tip)
  b <- cbind(b, b[, 2], b[, 1])
  b[sample(length(b), 8)] <- NA
  storage.mode(b) <- "integer"
  tl <- c(TRUE, runif(ncol(b) - 1) < 0.4)
  centre <- c(0.8, 0.6, 0.9, 0.7, 0.5, 1.1)
  w <- workspace(rc, b, index3, centre, tl, FALSE, spread = 0.01)
  for (radius in c(0.3, 0.05, 0.01, 0)) for (correlation in 0:4) for (gamma in c(0, 1e-6, 0.05)) {
    box(sprintf("small%d r=%g c=%d g=%g", seed, radius, correlation, gamma), w,
        centre * (1 - radius), centre * (1 + radius), gamma, TRUE, 12L, seed %% 2 == 0, correlation)
  }
  for (correlation in 0:4) {
    box(sprintf("small%d inf c=%d", seed, correlation), w, centre * 0.9,
        c(Inf, centre[2:5] * 1.1, Inf), 0.05, TRUE, 12L, TRUE, correlation)
    box(sprintf("small%d allinf c=%d", seed, correlation), w, centre * 0.9, rep(Inf, 6), 0, FALSE,
        12L, TRUE, correlation)
    box(sprintf("small%d stiff c=%d", seed, correlation), w, rep(2e6, 6), rep(2.02e6, 6), 0, FALSE,
        12L, TRUE, correlation)
    box(sprintf("small%d fast c=%d", seed, correlation), w, c(8, 0.05, 9, 0.06, 0.04, 0.05),
        c(8.4, 0.06, 9.3, 0.07, 0.05, 0.06), 1e-6, TRUE, 10L, TRUE, correlation)
  }
}

# ---- equal-rates models, 2 to 5 states --------------------------------------
for (k in 2:5) {
  set.seed(200 + k)
  n_tip <- 12 + 3 * k
  tr <- rtree(n_tip)
  tr$edge.length <- tr$edge.length + 0.01
  rc <- call("compile_tree_cpp", tr$edge, tr$edge.length, as.integer(n_tip))
  index <- 1L - diag(k)
  b <- simulate_bank(tr, generator(index, 0.5), 40, k)
  b[sample(length(b), 6)] <- NA
  storage.mode(b) <- "integer"
  tl <- c(TRUE, runif(39) < 0.3)
  w <- workspace(rc, b, index, 0.5, tl, TRUE, spread = 0.02)
  for (radius in c(0.3, 0.05, 0.01, 0)) for (correlation in 0:2) for (gamma in c(0, 0.05)) {
    box(sprintf("er%d r=%g c=%d g=%g", k, radius, correlation, gamma), w, 0.5 * (1 - radius),
        0.5 * (1 + radius), gamma, TRUE, 12L, TRUE, correlation)
  }
  box(sprintf("er%d inf", k), w, Inf, Inf, 0, TRUE, 12L, TRUE, 0L)
  box(sprintf("er%d upper inf", k), w, 0.4, Inf, 0.05, TRUE, 12L, FALSE, 2L)
}

saveRDS(out, args[[2]])
cat("recorded", length(out), "result lists\n")
