# The count proposal: the urn simulator against an R transcription of its
# draws, and log-probability bounds that contain both the urn's exact
# fractions and the probabilities the simulator really draws with (the
# differences of its double cumulative vector), at 256 bits in Rmpfr.

count_simulate <- function(k, mask) tw_call("heterogeneity_count_simulate_cpp", k, mask)
count_loglik <- function(bank, k) tw_call("heterogeneity_count_loglik_cpp", bank, k)

# The urn's cumulative vector in double arithmetic, as documented:
# cum[1] = 0, cum[b + 1] = P(state <= b), cum[k + 1] = 1.
urn_cumulative <- function(w) {
  k <- length(w)
  W <- sum(w)
  cum <- numeric(k + 1)
  sigma <- 0
  for (b in seq_len(k - 1)) {
    sigma <- sigma + w[b] / W
    g <- min(sigma, 1)
    cum[b + 1] <- if (sigma > 0 && g > cum[b]) g else cum[b]
  }
  cum[k + 1] <- max(1, cum[k])
  cum
}

count_simulate_r <- function(k, mask) {
  w <- rep(1, k)
  out <- rep(NA_integer_, length(mask))
  for (i in which(mask)) {
    cum <- urn_cumulative(w)
    u <- runif(1)
    hit <- which(u < cum[2:k])
    s <- if (length(hit)) hit[1] else k
    out[i] <- as.integer(s)
    w[s] <- w[s] + 1
  }
  out
}

# Exact log-probabilities of a column: under the urn's fractions, and under
# the simulator's cumulative differences.
count_exact <- function(column, k) {
  w <- rep(1, k)
  urn <- mp(0)
  sim <- mp(0)
  for (s in column[!is.na(column)]) {
    cum <- urn_cumulative(w)
    urn <- urn + log(mp(w[s]) / mp(sum(w)))
    sim <- sim + log(mp(cum[s + 1]) - mp(cum[s]))
    w[s] <- w[s] + 1
  }
  c(urn, sim)
}

test_that("seeded simulations equal the documented urn draws; a FALSE mask draws nothing", {
  set.seed(1)
  for (k in 2:8) {
    mask <- runif(60) < 0.8
    set.seed(k)
    got <- count_simulate(k, mask)
    after <- .Random.seed
    set.seed(k)
    expect_identical(got, count_simulate_r(k, mask))
    expect_identical(after, .Random.seed)
  }
  set.seed(3)
  before <- .Random.seed
  expect_identical(count_simulate(4L, rep(FALSE, 5)), rep(NA_integer_, 5))
  expect_identical(.Random.seed, before)
})

test_that("bounds contain the exact urn and simulator log-probabilities within a few ulps", {
  skip_if_not_installed("Rmpfr")
  ex <- count_loglik(matrix(c(1L, 1L, 2L), 3), 2L)
  expect_identical(dimnames(ex), list(NULL, c("lower", "upper")))
  exact <- log(mp(1) / 2) + log(mp(2) / 3) + log(mp(1) / 4)
  expect_true(encloses(ex[1, 1], ex[1, 2], exact))
  expect_lte(ulps(ex[1, 1], ex[1, 2], Rmpfr::asNumeric(exact)), 3 * 16)

  set.seed(2)
  worst <- 0
  for (k in 2:8) {
    n <- sample(c(5, 40, 200), 1)
    mask <- runif(n) < 0.9
    bank <- cbind(vapply(1:4, function(i) count_simulate(k, mask), integer(n)),
                  ifelse(mask, sample.int(k, n, TRUE), NA_integer_))
    b <- count_loglik(bank, k)
    for (j in seq_len(ncol(bank))) {
      ref <- count_exact(bank[, j], k)
      expect_true(encloses(b[j, 1], b[j, 2], ref), info = paste(k, j))
      worst <- max(worst, ulps(b[j, 1], b[j, 2], Rmpfr::asNumeric(ref[1])) / sum(mask))
    }
  }
  # Per draw: the rounding of the cumulative vector plus a logarithm.
  expect_lte(worst, 64)
})

test_that("bad input is rejected with its exact message", {
  bank <- matrix(c(1L, NA, 2L, 2L, NA, 1L), 3)
  cases <- list(
    list(quote(count_simulate(1L, TRUE)), "count proposal requires 2--8 states"),
    list(quote(count_simulate(9L, TRUE)), "count proposal requires 2--8 states"),
    list(quote(count_simulate(3L, c(TRUE, NA))), "invalid count proposal mask"),
    list(quote(count_loglik(bank, 1L)), "count proposal requires 2--8 states"),
    list(quote(count_loglik(bank, 9L)), "count proposal requires 2--8 states"),
    list(quote(count_loglik(matrix(1L, 3, 0), 2L)), "empty count proposal bank"),
    list(quote(count_loglik(cbind(bank, c(1L, 1L, 1L)), 2L)), "count proposal requires a fixed missing mask"),
    list(quote(count_loglik(cbind(bank, c(1L, NA, NA)), 2L)), "count proposal requires a fixed missing mask"),
    list(quote(count_loglik(cbind(bank, c(1L, NA, 3L)), 2L)), "invalid count proposal state"),
    list(quote(count_loglik(cbind(bank, c(0L, NA, 1L)), 2L)), "invalid count proposal state"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})
