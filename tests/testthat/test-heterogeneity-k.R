# Bootstrap summaries of null statistics, per-clade K permutation tests and
# the Brownian calibration of the among-clade spread of K.

boot_summary <- function(values, observed, return_null = FALSE) {
  tw_call("heterogeneity_bootstrap_summary_cpp", values, observed, return_null)
}
boot_bounds <- function(values, observed) tw_call("heterogeneity_bootstrap_bounds_cpp", values, observed)

test_that("bootstrap summaries and bounds follow the Monte Carlo p-value formulas", {
  set.seed(3)
  base <- c(runif(96, 0, 1), 2, 3, 1.5, 1.5)   # four values >= 1.5, one tie
  with_nan <- replace(base, c(5, 17, 60), NaN)  # the ties and exceedances kept
  mixed <- replace(base, c(5, 17, 60), c(NA, Inf, -Inf))
  cases <- list(
    list(v = base, obs = 1.5, P = 5 / 101, mcse = sqrt(100 * 0.04 * 0.96) / 101, n_ok = 100L,
         e = 4L, lower = 5 / 101, upper = 5 / 101),
    list(v = with_nan, obs = 1.5, P = NA, mcse = NA, n_ok = 97L, e = NA, lower = 5 / 101,
         upper = 8 / 101),
    list(v = mixed, obs = 1.5, P = NA, mcse = NA, n_ok = 97L, e = NA, lower = 5 / 101,
         upper = 8 / 101),
    list(v = base, obs = 0, P = 1, mcse = 0, n_ok = 100L, e = 100L, lower = 1, upper = 1),
    list(v = base, obs = 10, P = 1 / 101, mcse = 0, n_ok = 100L, e = 0L, lower = 1 / 101,
         upper = 1 / 101),
    # A valid summary reports its count whatever the observed value.
    list(v = base, obs = NA_real_, P = NA, mcse = NA, n_ok = 100L, e = 0L, lower = NA, upper = NA),
    list(v = base, obs = -Inf, P = NA, mcse = NA, n_ok = 100L, e = 100L, lower = NA, upper = NA),
    list(v = c(0.3, 0.7), obs = 0.5, P = 2 / 3, mcse = sqrt(2 * 0.25) / 3, n_ok = 2L, e = 1L,
         lower = 2 / 3, upper = 2 / 3),
    list(v = 0.4, obs = 0.1, P = NA, mcse = NA, n_ok = 1L, e = NA, lower = NA, upper = NA),
    list(v = numeric(0), obs = 0.1, P = NA, mcse = NA, n_ok = 0L, e = NA, lower = NA, upper = NA))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    s <- boot_summary(cs$v, cs$obs)
    b <- boot_bounds(cs$v, cs$obs)
    info <- paste("case", k)
    expect_named(s, c("P_heterogeneity", "MCSE_P_heterogeneity", "null_mean", "null_upper",
                      "nsim_successful", "exceedance_count", "null"))
    expect_equal(s$P_heterogeneity, as.double(cs$P), tolerance = 1e-15, info = info)
    expect_equal(s$MCSE_P_heterogeneity, as.double(cs$mcse), tolerance = 1e-15, info = info)
    expect_identical(s$nsim_successful, cs$n_ok, info = info)
    expect_identical(s$exceedance_count, as.integer(cs$e), info = info)
    expect_null(s$null)
    if (is.na(cs$P)) {
      expect_identical(c(s$null_mean, s$null_upper), c(NA_real_, NA_real_), info = info)
    } else {
      expect_equal(s$null_mean, mean(cs$v), tolerance = 1e-15, info = info)
      expect_equal(s$null_upper, unname(quantile(cs$v, 0.95, type = 7)), tolerance = 1e-15,
                   info = info)
    }
    expect_named(b, c("finite_exceedance_count", "P_heterogeneity_lower", "P_heterogeneity_upper"))
    expect_identical(b$finite_exceedance_count,
                     if (is.na(cs$lower)) NA_integer_ else sum(cs$v[is.finite(cs$v)] >= cs$obs),
                     info = info)
    expect_equal(c(b$P_heterogeneity_lower, b$P_heterogeneity_upper), as.double(c(cs$lower, cs$upper)),
                 tolerance = 1e-15, info = info)
  }
})

test_that("the summary hands back every null value unchanged on request", {
  v <- c(0.5, NA, NaN, Inf, 2)
  s <- boot_summary(v, 1, TRUE)
  expect_identical(s$null, v)
  expect_identical(is.na(s$null) & !is.nan(s$null), c(FALSE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(boot_summary(1:3, 2L, TRUE)$null, c(1, 2, 3))
  expect_error(boot_summary(c("a", "b"), 1, FALSE), "Not compatible with requested type",
               fixed = TRUE)
})
