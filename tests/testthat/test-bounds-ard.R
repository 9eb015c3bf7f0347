# ARD transition enclosures through the audit routine: for random
# three-state rate boxes (finite, degenerate, with infinite upper rates),
# exp(tQ) of generators sampled inside each box, computed at 256 bits in
# Rmpfr, must lie entrywise inside the enclosure.

audit <- function(lower, upper, t, power = 12L) {
  tw_call("heterogeneity_ard_boundary_cpp", lower, upper, t, power)
}

# exp(t Q) for a batch of 3 x 3 generators, in mpfr: one vector per entry,
# scaling by 2^s, a 40-term Taylor series and s squarings.
mpfr_expm_batch <- function(Qs, t) {
  N <- length(Qs)
  norm <- max(vapply(Qs, function(Q) max(rowSums(abs(Q))), 0)) * t
  s <- max(0, ceiling(log2(norm)) + 1)
  A <- lapply(1:9, function(e) mp(vapply(Qs, function(Q) Q[(e - 1) %/% 3 + 1, (e - 1) %% 3 + 1], 0)) *
                mp(t) / mp(2)^s)
  matmul <- function(X, Y) {
    lapply(1:9, function(e) {
      i <- (e - 1) %/% 3
      j <- (e - 1) %% 3
      X[[i * 3 + 1]] * Y[[j + 1]] + X[[i * 3 + 2]] * Y[[3 + j + 1]] + X[[i * 3 + 3]] * Y[[6 + j + 1]]
    })
  }
  one <- mp(rep(1, N))
  zero <- mp(rep(0, N))
  E <- lapply(1:9, function(e) if (e %in% c(1, 5, 9)) one else zero)
  term <- E
  for (j in 1:40) {
    term <- lapply(matmul(term, A), function(x) x / j)
    E <- Map(`+`, E, term)
  }
  for (i in seq_len(s)) E <- matmul(E, E)
  E  # E[[i * 3 + j + 1]] is entry (i, j), 0-based, one value per generator
}

generator <- function(rates) {
  Q <- matrix(rates, 3, 3)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

test_that("every generator in a box has exp(tQ) inside the enclosure", {
  skip_if_not_installed("Rmpfr")
  set.seed(71)
  off <- which(row(diag(3)) != col(diag(3)))
  big <- 1e5  # stands in for an infinite rate
  boxes <- list()
  for (b in 1:14) {
    centre <- 10^runif(9, -1, 0.5)
    kind <- c("narrow", "wide", "point", "infinite", "zero")[(b - 1) %% 5 + 1]
    r <- switch(kind, narrow = 1e-3, wide = 0.8, point = 0, infinite = 0.2, zero = 0.3)
    lo <- centre * (1 - r)
    hi <- centre * (1 + r)
    if (kind == "infinite") {
      pick <- sample(off, sample(1:2, 1))
      hi[pick] <- Inf
      if (b > 7) lo[pick[1]] <- 0
    }
    if (kind == "zero") {
      z <- sample(off, 2)
      lo[z] <- 0
      hi[z] <- 0
    }
    lo[-off] <- 0
    hi[-off] <- 0
    boxes[[b]] <- list(lo = matrix(lo, 3), hi = matrix(hi, 3), t = c(0.05, 0.6, 2)[(b - 1) %% 3 + 1])
  }
  widths <- list()
  for (bx in boxes) {
    res <- audit(bx$lo, bx$hi, bx$t)
    expect_true(all(res$lower >= 0 & res$upper <= 1 & res$lower <= res$upper))
    top <- pmin(bx$hi, big)
    pts <- list(bx$lo, top, (bx$lo + top) / 2)
    for (c in 1:4) pts[[length(pts) + 1]] <- ifelse(runif(9) < 0.5, bx$lo, top)
    for (c in 1:4) pts[[length(pts) + 1]] <- bx$lo + runif(9) * (top - bx$lo)
    Qs <- lapply(pts, generator)
    E <- mpfr_expm_batch(Qs, bx$t)
    for (e in 1:9) {
      i <- (e - 1) %/% 3 + 1
      j <- (e - 1) %% 3 + 1
      inside <- mp(res$lower[i, j]) <= E[[e]] & E[[e]] <= mp(res$upper[i, j])
      expect_true(all(inside), info = paste("box", paste(signif(c(bx$lo, bx$hi), 3), collapse = " "),
                                            "entry", i, j))
    }
    # The resolvent (I - h Q)^-1 at the same generators, in double precision.
    h <- bx$t / 2^12
    for (Q in Qs) {
      Rv <- solve(diag(3) - h * Q)
      expect_true(all(res$resolvent_lower <= Rv + 1e-12 & Rv <= res$resolvent_upper + 1e-12))
    }
    widths[[length(widths) + 1]] <- max(res$upper - res$lower)
  }
  # Finite narrow boxes are enclosed tightly.
  expect_lte(max(unlist(widths[c(1, 6, 11)])), 0.02)
})

test_that("limit boxes: all rates free, all rates zero, one unbounded rate", {
  free <- audit(matrix(0, 3, 3), matrix(Inf, 3, 3), 1)
  expect_identical(free$lower, matrix(0, 3, 3))
  expect_identical(free$upper, matrix(1, 3, 3))
  none <- audit(matrix(0, 3, 3), matrix(0, 3, 3), 1)
  expect_identical(none$lower, diag(3))
  expect_identical(none$upper, diag(3))
  expect_identical(none$Euler_error, 32 / 2^12)

  hi <- matrix(c(0, 0.5, 0.7, 1, 0, 0.4, 0.3, 0.8, 0), 3)
  lo <- hi
  hi[1, 2] <- Inf
  one <- audit(lo, hi, 0.7, 20L)
  expect_true(all(one$lower >= 0 & one$upper <= 1))
  expect_true(all(rowSums(one$lower) <= 1 & rowSums(one$upper) >= 1))
  expect_identical(one$Euler_error, 32 / 2^20)
  expect_named(one, c("resolvent_lower", "resolvent_upper", "lower", "upper", "Euler_error"))
  # As the rate 1 -> 2 grows, P(t) converges: the box covers every rate.
  for (r in c(1, 10, 1e3, 1e6)) {
    Q <- generator(replace(lo, 4, r))
    P <- expm::expm(0.7 * Q)
    expect_true(all(one$lower <= P + 1e-12 & P <= one$upper + 1e-12), info = r)
  }
})

test_that("bad audits are rejected with their exact messages", {
  ok <- matrix(1, 3, 3)
  cases <- list(
    list(ok, ok, 1, 7L, "invalid three-state transition audit"),
    list(ok, ok, 1, 31L, "invalid three-state transition audit"),
    list(ok, ok, 0, 10L, "invalid three-state transition audit"),
    list(ok, ok, Inf, 10L, "invalid three-state transition audit"),
    list(ok, ok, NaN, 10L, "invalid three-state transition audit"),
    list(matrix(1, 2, 2), matrix(1, 2, 2), 1, 10L, "invalid three-state transition audit"),
    list(ok, matrix(1, 3, 2), 1, 10L, "invalid three-state transition audit"),
    list(ok, replace(ok, 4, 0.5), 1, 10L, "invalid transition rate box"),
    list(replace(ok, 4, -1), ok, 1, 10L, "invalid transition rate box"),
    list(replace(ok, 4, Inf), replace(ok, 4, Inf), 1, 10L, "invalid transition rate box"),
    list(ok, replace(ok, 4, NaN), 1, 10L, "invalid transition rate box"))
  for (cs in cases) expect_error(audit(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]], fixed = TRUE)
  # Diagonal entries are ignored.
  expect_silent(audit(replace(ok, 1, NaN), replace(ok, 1, -5), 1, 10L))
})
