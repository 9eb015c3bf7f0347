# Node entropies: the three measures, clamping of rounding error, the
# endpoint jitter and its draws.

entropy <- function(probs, type) tw_call("delta_entropy_cpp", probs, as.integer(type))

test_that("the three measures agree with hand-worked rows", {
  cases <- list(
    list(p = c(0.25, 0.75), linear = 0.5, quadratic = 0.75,
         shannon = -(0.25 * log(0.25) + 0.75 * log(0.75)) / log(2)),
    list(p = c(0.5, 0.5, 0, 0), linear = 1 / 3, quadratic = 2 / 3, shannon = 0.5),
    list(p = c(0.6, 0.3, 0.1), linear = 0.6, quadratic = 0.81,
         shannon = -(0.6 * log(0.6) + 0.3 * log(0.3) + 0.1 * log(0.1)) / log(3))
  )
  for (case in cases) {
    probs <- rbind(case$p)
    expect_equal(entropy(probs, 1)[1, 1], case$linear, tolerance = 1e-14)
    expect_equal(entropy(probs, 2)[1, 1], case$shannon, tolerance = 1e-14)
    expect_equal(entropy(probs, 3)[1, 1], case$quadratic, tolerance = 1e-14)
  }
})

test_that("entropies come back as an n x 1 matrix; unknown codes are quadratic", {
  probs <- delta_probs(12, 4)
  h <- entropy(probs, 0)
  expect_equal(dim(h), c(12L, 1L))
  expect_identical(h, entropy(probs, 7))
  expect_identical(h, entropy(probs, 3))
  for (type in 1:3) {
    expect_equal(entropy(probs, type)[, 1], apply(probs, 1, r_row_entropy, type = type),
                 tolerance = 1e-13)
  }
})

test_that("endpoints are jittered with one draw per side, the zero side first", {
  probs <- rbind(c(0.5, 0.5), c(1, 0), c(0.3, 0.7), c(0, 1))
  for (type in 1:3) {
    set.seed(11)
    u <- runif(2)
    after <- .Random.seed
    set.seed(11)
    h <- entropy(probs, type)[, 1]
    expect_identical(.Random.seed, after)
    expect_equal(h[c(1, 2, 4)], c(1 - u[2] / 10000, u[1] / 10000, u[1] / 10000))
  }

  # One side only: exactly one draw; no endpoint: no draw at all.
  set.seed(12)
  u <- runif(1)
  after <- .Random.seed
  set.seed(12)
  expect_equal(entropy(rbind(c(0.5, 0.5), c(0.2, 0.8)), 2)[1, 1], 1 - u / 10000)
  expect_identical(.Random.seed, after)
  inner <- delta_probs(5, 3)
  set.seed(13)
  before <- .Random.seed
  entropy(inner, 2)
  expect_identical(.Random.seed, before)
})

test_that("rounding error within tolerance is clamped, counted and warned before jitter", {
  # Shannon entropy of this row comes out at 1 + 2^-52 in double arithmetic.
  probs <- rbind(c(0.50000000026550861509, 0.4999999997344913294), c(0.2, 0.8))
  set.seed(21)
  u <- runif(1)
  set.seed(21)
  expect_warning(h <- entropy(probs, 2),
                 "Delta repaired entropy roundoff in 1 row(s) before endpoint jitter.", fixed = TRUE)
  expect_equal(h[1, 1], 1 - u / 10000)

  set.seed(21)
  expect_warning(fit <- tw_call("delta_mcmc_cpp", probs, 0.1, 0.5, 20L, 1L, 5L, 2L, FALSE),
                 "Delta repaired entropy roundoff in 1 row(s) before endpoint jitter.", fixed = TRUE)
  expect_identical(names(fit), c("delta", "alpha_mean", "beta_mean", "n_saved", "entropy",
                                 "entropy_recovery", "alpha_chain", "beta_chain"))
  rec <- fit$entropy_recovery
  expect_identical(rec[c("below", "above")], list(below = 0L, above = 1L))
  expect_equal(rec$maximum_correction, 2^-52)
  expect_equal(rec$tolerance, 16 * 2^-52)
  expect_equal(fit$entropy[1, 1], 1 - u / 10000)

  # Several repaired rows are counted together in one warning.
  expect_warning(entropy(rbind(rep(0.2, 5), rep(0.2, 5), rep(0.2, 5)), 2),
                 "Delta repaired entropy roundoff in 3 row(s) before endpoint jitter.", fixed = TRUE)
})

test_that("invalid probabilities are rejected with their messages", {
  invalid <- "Delta probabilities are invalid and cannot be repaired as roundoff."
  cases <- list(
    list(probs = rbind(c(0.5, 0.5 + 1e-13)), msg = invalid),        # sum off by more than tol
    list(probs = rbind(c(1.1, -0.1)), msg = invalid),               # entries outside [0, 1]
    list(probs = rbind(c(0.6, 0.6)), msg = invalid),
    list(probs = matrix(1, 3, 1), msg = "Delta requires at least two states."),
    list(probs = rbind(c(NA, 0.5)), msg = "probabilities must be finite."),
    list(probs = rbind(c(Inf, 0)), msg = "probabilities must be finite."),
    # Quadratic entropy 1 + 4 * 1.7e-15 exceeds tol = 3.55e-15 though the row sum does not.
    list(probs = rbind(c(0.5 - 1.7e-15, 0.5 - 1.7e-15)), type = 3,
         msg = "Delta entropy is outside [0, 1] and cannot be repaired as roundoff.")
  )
  for (case in cases) {
    type <- if (is.null(case$type)) 2 else case$type
    expect_error(entropy(case$probs, type), case$msg, fixed = TRUE)
  }
  # Without the finiteness pre-check, the sampler reports non-finite rows as invalid.
  expect_error(tw_call("delta_mcmc_cpp", rbind(c(NA, 0.5)), 0.1, 0.5, 10L, 1L, 1L, 2L, FALSE),
               invalid, fixed = TRUE)
})
