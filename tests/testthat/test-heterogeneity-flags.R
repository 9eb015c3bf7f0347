# Indicators of trouble across a set of delta fits, and the among-clade
# spread of delta.

flags_of <- function(fit, clade_fits = list()) tw_call("heterogeneity_delta_flags_cpp", fit, clade_fits)

flag_names <- c("nsim_MCMC_warning", "nsim_optimizer_warning", "nsim_numerical_recovery",
                "nsim_entropy_recovery", "nsim_other_warning", "nsim_calculation_failure",
                "nsim_unavailable", "nsim_single_state")

delta_fit <- function(estimate = 0.8, ..., single_state = NULL) {
  fit <- list(estimate = estimate, details = list(...))
  if (!is.null(single_state)) fit$single_state <- single_state
  fit
}

expect_flags <- function(res, set, retry = NULL, info = NULL) {
  expected <- setNames(integer(8), flag_names)
  expected[set] <- 1L
  attr(expected, "optimizer_retry") <- retry
  expect_identical(res, expected, info = info)
}

test_that("each indicator is read by name and counts only as a single TRUE", {
  clean <- delta_fit()
  cases <- list(
    list(clean, list(), integer(0)),
    list(delta_fit(MCMC_warning = TRUE), list(), 1),
    list(delta_fit(MCMC_warning = NA), list(), integer(0)),
    list(delta_fit(MCMC_warning = c(TRUE, TRUE)), list(), integer(0)),
    list(delta_fit(MCMC_warning = 1), list(), integer(0)),
    list(delta_fit(MCMC_warning = "TRUE"), list(), integer(0)),
    list(delta_fit(MCMC_warning = FALSE, MCMC_warning = TRUE), list(), integer(0)),
    list(clean, list(delta_fit(optimizer_warning = TRUE)), 2),
    list(clean, list(clean, delta_fit(numerical_recovery = TRUE)), 3),
    list(delta_fit(entropy_recovery = TRUE), list(delta_fit(entropy_recovery = TRUE)), 4),
    list(clean, list(delta_fit(other_warning = TRUE, calculation_failed = TRUE)), 5:6),
    list(delta_fit(calculation_failure = TRUE), list(), integer(0)),
    list(delta_fit(NA_real_), list(), 7),
    list(clean, list(delta_fit(NaN)), 7),
    list(clean, list(delta_fit(-Inf)), 7),
    list(delta_fit(-3), list(), integer(0)),
    list(delta_fit(2L), list(), integer(0)),
    list(delta_fit(single_state = TRUE), list(), 8),
    list(delta_fit(single_state = NA), list(), integer(0)),
    list(delta_fit(single_state = TRUE, MCMC_warning = TRUE), list(delta_fit(Inf)), c(1, 7, 8)),
    # single_state is read on the fit itself, not in its details.
    list(list(estimate = 1, details = list(single_state = TRUE)), list(), integer(0)),
    list(c(delta_fit(single_state = FALSE), single_state = TRUE), list(), integer(0)),
    # Details without names, or that as.list turns into a named list.
    list(list(estimate = 1, details = list(TRUE, TRUE)), list(), integer(0)),
    list(list(estimate = 1, details = c(MCMC_warning = TRUE, other_warning = FALSE)), list(), 1),
    list(list(estimate = 1, details = NULL), list(), integer(0)))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expect_flags(flags_of(cs[[1]], cs[[2]]), cs[[3]], info = paste("case", k))
  }
})

test_that("optimizer retries are reported in an attribute only when some fit retried", {
  clean <- delta_fit()
  expect_flags(flags_of(clean, list(delta_fit(optimizer_recovered = TRUE))), integer(0))
  expect_flags(flags_of(delta_fit(optimizer_retry = TRUE)), integer(0),
               retry = c(nsim_optimizer_retry = 1L, nsim_optimizer_recovered = 0L))
  expect_flags(flags_of(delta_fit(optimizer_recovered = TRUE),
                        list(clean, delta_fit(NA_real_, optimizer_retry = TRUE))), 7,
               retry = c(nsim_optimizer_retry = 1L, nsim_optimizer_recovered = 1L))
  expect_flags(flags_of(delta_fit(optimizer_retry = NA, optimizer_recovered = TRUE)), integer(0))
})

test_that("malformed fits raise the name-lookup and scalar messages", {
  clean <- delta_fit()
  cases <- list(
    list(list(estimate = 1), list(), "Index out of bounds: [index='details']."),
    list(list(details = list()), list(), "Index out of bounds: [index='estimate']."),
    list(list(1, list()), list(), "Object was created without names."),
    list(clean, list(clean, list(estimate = 1)), "Index out of bounds: [index='details']."),
    # A clade fit that is not a list goes through as.list first.
    list(clean, list(c(estimate = 1)), "Index out of bounds: [index='details']."),
    list(clean, list(1), "Object was created without names."),
    list(list(estimate = c(1, 2), details = list()), list(), "Expecting a single value: [extent=2]."),
    list(list(estimate = NULL, details = list()), list(), "Expecting a single value: [extent=0]."))
  for (cs in cases) expect_error(flags_of(cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE)
})

test_that("the among-clade spread is the sd of log delta, NA when undefined", {
  set.seed(2)
  x <- rexp(25)
  cases <- list(
    list(c(1, 1), 0),
    list(c(1, exp(1)), sqrt(0.5)),
    list(x, sd(log(x))),
    list(c(1e-300, 1e300, 3), sd(log(c(1e-300, 1e300, 3)))),
    list(2, NA_real_),
    list(c(1, 0), NA_real_),
    list(c(1, -2), NA_real_),
    list(c(1, Inf), NA_real_),
    list(c(1, NA), NA_real_),
    list(c(NaN, 1), NA_real_),
    list(numeric(0), NA_real_))
  for (cs in cases) {
    res <- tw_call("heterogeneity_delta_between_cpp", cs[[1]])
    if (is.na(cs[[2]])) {
      expect_identical(res, NA_real_)
    } else {
      expect_equal(res, cs[[2]], tolerance = 1e-14)
    }
  }
  expect_equal(tw_call("heterogeneity_delta_between_cpp", c(1L, 3L)), sd(log(c(1, 3))), tolerance = 1e-15)
})
