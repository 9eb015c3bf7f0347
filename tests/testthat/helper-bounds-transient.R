# Fixtures for the transient enclosures: the stand-alone driver, boxes with a
# fast, wide pair of rates, a nuisance workspace on them, and exact
# references (pattern log-likelihoods, importance-sampling p-values) at
# sampled rate vectors, carried at 200 bits with Rmpfr.

transient_driver <- function() {
  bounds_driver("transient_driver", c(paste0("bounds/", c("interval.cpp", "tree.cpp", "taylor.cpp",
                                                         "taylor_tree.cpp", "transient.cpp", "ard.cpp")),
                                      "tree/tree.cpp"))
}

run_transient <- function(lines) run_taylor(lines, transient_driver())

# Rates 1..6 are q01, q02, q10, q12, q20, q21 (row-major rate index).
transient_index <- c(0, 1, 2, 3, 0, 4, 5, 6, 0)

# A fast exchange pair (q01, q10), a fast exit pair (q01, q02), and the
# exchange pair alone (every other rate 0).
transient_boxes <- list(
  exchange = list(lower = c(2, 0.02, 3, 0.03, 0.01, 0.02), upper = c(6, 0.03, 8, 0.04, 0.02, 0.03)),
  exit = list(lower = c(2, 1, 0.02, 0.01, 0.03, 0.02), upper = c(5, 4, 0.03, 0.02, 0.04, 0.03)),
  alone = list(lower = c(2, 0, 3, 0, 0, 0), upper = c(6, 0, 8, 0, 0, 0))
)

context_line <- function(box) {
  paste("context", paste(hexd(c(box$lower, box$upper)), collapse = " "),
        paste(transient_index, collapse = " "))
}

# status, fast edges, delta, error, rho, ratio and the slow matrix of a
# driver's context line.
as_context <- function(x) {
  list(status = x[1], edges = x[2:3], delta = x[4], error = x[5], rho = x[6:7],
       ratio = x[8:9], slow = as_models(x[-(1:9)], 9))
}

# The bank of an n-tip workspace: the observed column first, states 1 and 2
# more common than 3, a missing tip, repeated columns, proposal bounds 0.02
# wide.
transient_fixture <- function(n_tip = 8, n_columns = 24, seed = 4) {
  set.seed(seed)
  rec <- bounds_record(bounds_tree(n_tip, 21))
  bank <- cbind(rep_len(c(1L, 1L, 2L, 2L, 1L, 3L), n_tip),
                matrix(sample(1:3, n_tip * (n_columns - 3), TRUE, prob = c(0.45, 0.45, 0.1)), n_tip))
  bank <- cbind(bank, bank[, 2], bank[, 1])
  bank[2, 4] <- NA
  storage.mode(bank) <- "integer"
  centre <- -1.2 * n_tip + rnorm(ncol(bank), sd = 0.5)
  proposal <- cbind(centre - 0.01, centre + 0.01)
  tail <- c(TRUE, sample(c(TRUE, FALSE), ncol(bank) - 1, TRUE))
  index <- matrix(transient_index, 3, byrow = TRUE)
  ws <- tw_call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, proposal, tail, FALSE)
  key <- apply(bank, 2, paste, collapse = ",")
  list(ws = ws, rec = unclass(rec), patterns = bank[, !duplicated(key), drop = FALSE],
       pattern_of_column = match(key, unique(key)) - 1L, proposal = proposal, tail = tail)
}

# exp(tQ) of the six rates at every length t at once, at 256 bits: nine
# mpfr vectors over the lengths (row-major entries), by scaling every
# length by one power of two, a 20-term series and squaring. Rmpfr's cost
# is per call, so the lengths travel together.
mp_expm_lengths <- function(rates, lengths) {
  q <- mp_generator(rates, transient_index)
  entries <- lapply(1:9, function(n) q[(n - 1) %/% 3 + 1, (n - 1) %% 3 + 1])
  multiply <- function(x, y) lapply(1:9, function(n) {
    i <- (n - 1) %/% 3 * 3
    j <- (n - 1) %% 3
    x[[i + 1]] * y[[j + 1]] + x[[i + 2]] * y[[j + 4]] + x[[i + 3]] * y[[j + 7]]
  })
  s <- max(0, ceiling(log2(8 * max(abs(rates)) * 2 * max(lengths))))
  t <- mp(lengths) / 2^s
  a <- lapply(entries, function(x) mp(x) * t)
  e <- lapply(1:9, function(n) mp(rep(as.numeric(n %in% c(1, 5, 9)), length(lengths))))
  term <- e
  for (j in 1:20) {
    term <- lapply(multiply(term, a), function(x) x / j)
    e <- Map(`+`, e, term)
  }
  for (i in seq_len(s)) e <- multiply(e, e)
  e
}

# The nine entry vectors of mp_expm_lengths as one vector, class by class:
# class c (0-based), entry m at 9 c + m.
class_major <- function(e) {
  n <- length(e[[1]])
  do.call(c, e)[as.vector(t(outer(seq_len(n), (0:8) * n, `+`)))]
}

# Exact pattern log-likelihoods (an mpfr vector) at one rate vector.
mp_pattern_loglik <- function(rec, patterns, rates) {
  lengths <- sort(unique(rec$branch_length_by_node[rec$parent != 0]))
  probs <- class_major(mp_expm_lengths(rates, lengths))
  classes <- match(rec$branch_length_by_node, lengths) - 1L
  mk_exact_loglik(rec, probs, classes, patterns, 3)
}

# At each rate vector: the exact log-likelihood of every pattern and the
# p-value with the column densities at either end of their bounds.
sampled_truth <- function(fx, samples) {
  lapply(samples, function(rates) {
    loglik <- mp_pattern_loglik(fx$rec, fx$patterns, rates)
    d <- loglik[fx$pattern_of_column + 1]
    p <- lapply(1:2, function(e) {
      w <- exp(d - mp(fx$proposal[, e]))
      sum(w[fx$tail]) / sum(w)
    })
    list(loglik = loglik, p = p, observed = exp(d[1] - mp(fx$proposal[1, ])))
  })
}

# Whether each model of a list encloses the matching value of v (mpfr) at
# the variables u (mpfr), and its range does; vectorised over the models.
models_enclose <- function(models, u, v) {
  field <- function(f) mp(vapply(models, f, 0))
  lo <- field(function(m) m$c[1]) + field(function(m) m$r[1])
  hi <- field(function(m) m$c[2]) + field(function(m) m$r[2])
  for (k in which(as.numeric(u) != 0)) {
    a <- field(function(m) m$g[k, 1]) * u[k]
    b <- field(function(m) m$g[k, 2]) * u[k]
    lo <- lo + Rmpfr::pmin(a, b)
    hi <- hi + Rmpfr::pmax(a, b)
  }
  lo <= v & v <= hi & field(function(m) m$range[1]) <= v & v <= field(function(m) m$range[2])
}
