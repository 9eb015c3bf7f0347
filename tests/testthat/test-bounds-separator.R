# The separator of the rate-box bound gives up when its own weight models
# overflow: the constraint of a gamma allowance is gamma e^-b, b the largest
# log-weight, and with every likelihood about e^-720 times its proposal
# density (and a gamma small enough to keep the box) e^720 is beyond the
# doubles. The refinement is then flagged and the bounds from before the
# separator stand.

test_that("an overflow inside the separator keeps the bounds from before it", {
  set.seed(3)
  tree <- ape::rtree(8)
  tree$edge.length <- tree$edge.length + 0.05
  rec <- tw_compile(tree)
  index <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
  bank <- matrix(sample(1:3, 8 * 30, TRUE), 8)
  storage.mode(bank) <- "integer"
  tail <- c(TRUE, stats::runif(29) < 0.4)
  rates <- c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4)
  box <- function(ws, gamma) {
    tw_call("heterogeneity_nuisance_box_cpp", ws, rates * 0.99, rates * 1.01, gamma, TRUE, 12L,
            TRUE, 2L)
  }
  ws0 <- tw_call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, cbind(rep(0, 30), 0),
                 tail, FALSE)
  centre <- tw_call("heterogeneity_nuisance_box_cpp", ws0, rates, rates, 0, TRUE, 12L, TRUE,
                    0L)$log_likelihood
  shifted <- function(shift) {
    tw_call("heterogeneity_nuisance_prepare_cpp", rec, bank, index,
            cbind(centre[, 1] + shift - 0.01, centre[, 2] + shift + 0.01), tail, FALSE)
  }
  ws <- shifted(720)
  r <- box(ws, 1e-320)
  expect_false(r$excluded)
  expect_true(r$correlation_used)
  expect_true(r$correlation_fallback)
  expect_identical(r$upper, r$P_upper_before_separator)

  # The bounds are those of the per-column log-likelihoods (already met with
  # the Taylor ones), recomputed here in plain double arithmetic.
  d_lo <- r$log_likelihood[, "lower"] - (centre[, 2] + 720.01)
  d_hi <- r$log_likelihood[, "upper"] - (centre[, 1] + 719.99)
  m <- max(d_hi)
  t_lo <- sum(exp(d_lo[tail] - m))
  t_hi <- sum(exp(d_hi[tail] - m))
  n_lo <- sum(exp(d_lo[!tail] - m))
  n_hi <- sum(exp(d_hi[!tail] - m))
  expect_equal(c(r$lower, r$upper), c(t_lo / (n_hi + t_lo), t_hi / (n_lo + t_hi)),
               tolerance = 1e-9)

  # Without the allowance the separator runs on the same workspace and
  # narrows the same starting bounds; so it does with gamma when the
  # weights are only e^-700 of the densities.
  free <- box(ws, 0)
  expect_false(free$correlation_fallback)
  expect_identical(free$P_upper_before_separator, r$P_upper_before_separator)
  expect_true(free$lower > r$lower && free$upper < r$upper)
  expect_false(box(shifted(700), 1e-320)$correlation_fallback)
})
