# The rate-box bound: its promise is that the self-normalised importance-
# sampling p-value at every rate vector of the box lies in [lower, upper].
# Checked at sampled rate vectors with 200-bit likelihoods.

skip_if_not_installed("Rmpfr")

box_fixture <- function(equal_rates = FALSE, seed = 4) {
  set.seed(seed)
  rec <- bounds_record(bounds_tree(6, 21))
  n_tip <- 6
  bank <- cbind(c(1L, 1L, 2L, 3L, 3L, 1L), matrix(sample(1:3, n_tip * 13, TRUE), n_tip))
  bank <- cbind(bank, bank[, 2], bank[, 1])
  bank[2, 4] <- NA
  storage.mode(bank) <- "integer"
  n <- ncol(bank)
  centre <- -6.5 + rnorm(n, sd = 0.5)
  proposal <- cbind(centre - 0.01, centre + 0.01)
  tail <- c(TRUE, sample(c(TRUE, FALSE), n - 1, TRUE))
  index <- if (equal_rates) matrix(c(0L, 1L, 1L, 1L, 0L, 1L, 1L, 1L, 0L), 3)
           else matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)  # column-major: [i, j]
  ws <- tw_call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, proposal, tail, equal_rates)
  list(ws = ws, rec = unclass(rec), bank = bank, proposal = proposal, tail = as.integer(tail),
       index = as.vector(t(index)))
}

box_call <- function(fx, lower, upper, gamma = 0, loglik = FALSE, correlation = 0L) {
  tw_call("heterogeneity_nuisance_box_cpp", fx$ws, lower, upper, gamma, loglik, 12L, TRUE,
          as.integer(correlation))
}

# p-values and observed weights at sampled rate vectors and proposal values.
box_truth <- function(fx, lower, upper, n_random = 1) {
  full <- function(r) if (length(r) == 1) rep(r, 6) else r
  out <- list()
  unique_columns <- unique(t(fx$bank))
  column_pattern <- match(apply(fx$bank, 2, paste, collapse = ","),
                          apply(unique_columns, 1, paste, collapse = ","))
  for (rates in box_samples(lower, upper, n_random)) {
    lik <- mp_likelihoods(fx$rec, t(unique_columns), mp_generator(full(rates), fx$index))
    lik <- lik[column_pattern]
    for (q in list(fx$proposal[, 1], fx$proposal[, 2])) {
      w <- lik / exp(mp200(q))
      out[[length(out) + 1]] <- list(p = sum(w[fx$tail == 1]) / sum(w), observed = w[1])
    }
  }
  out
}

test_that("every sampled p-value lies in the bounds; the Taylor separator only narrows them", {
  cases <- list(
    list(equal = FALSE, lower = c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4), radius = 0.02),
    list(equal = FALSE, lower = c(0.8, 0.6, 0.9, 0.7, 0.5, 1.1), radius = 0.1),
    list(equal = TRUE, lower = 0.4, radius = 0.05)
  )
  ratios <- c()
  for (cs in cases) {
    fx <- box_fixture(cs$equal)
    upper <- cs$lower * (1 + cs$radius)
    plain <- box_call(fx, cs$lower, upper, correlation = 0L)
    taylor <- box_call(fx, cs$lower, upper, correlation = 2L)
    expect_length(plain, 7)
    for (s in box_truth(fx, cs$lower, upper)) {
      expect_true(encloses(plain$lower, plain$upper, s$p))
      expect_true(encloses(taylor$lower, taylor$upper, s$p))
    }
    expect_true(taylor$lower >= plain$lower && taylor$upper <= plain$upper)
    if (!cs$equal) {
      expect_true(taylor$correlation_used)
      expect_false(taylor$correlation_fallback)
      # The Taylor likelihoods already narrow the base bound; the separator
      # narrows it further.
      expect_lte(taylor$P_upper_before_separator, plain$upper)
      expect_lte(taylor$upper, taylor$P_upper_before_separator)
      ratios <- c(ratios, (plain$upper - plain$lower) / (taylor$upper - taylor$lower))
    }
  }
  expect_true(all(ratios > 1))
})

test_that("exclusion and inclusion agree with the sampled observed weights", {
  fx <- box_fixture()
  lower <- c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4)
  upper <- lower * 1.02
  truth <- box_truth(fx, lower, upper)
  weights <- vapply(truth, function(s) Rmpfr::asNumeric(s$observed), 0)
  fields <- c("lower", "upper", "excluded", "included")
  # gamma above every weight in the box: excluded on the early path and,
  # with the log-likelihoods asked for, on the full path.
  high <- min(0.99, 4 * max(weights))
  early <- box_call(fx, lower, upper, gamma = high)
  full <- box_call(fx, lower, upper, gamma = high, loglik = TRUE, correlation = 2L)
  expect_identical(names(early), c(fields, "observed_weight_upper", "ESS_lower", "n_unique_patterns"))
  for (r in list(early, full)) expect_identical(r[fields], list(lower = 0, upper = 0, excluded = TRUE, included = FALSE))
  expect_identical(colnames(full$log_likelihood), c("lower", "upper"))
  # gamma below every weight: certainly included, never excluded.
  low <- min(weights) / 4
  kept <- box_call(fx, lower, upper, gamma = low, correlation = 2L)
  expect_true(kept$included)
  expect_false(kept$excluded)
  for (s in truth) expect_true(encloses(kept$lower, kept$upper, s$p))
  # gamma = 0: included whatever the data.
  expect_true(box_call(fx, lower, upper)$included)
})

test_that("a Taylor refinement that runs out of budget is flagged and the interval bound stands", {
  fx <- box_fixture()
  lower <- rep(2e6, 6)
  upper <- lower * 1.01
  plain <- box_call(fx, lower, upper, correlation = 0L)
  taylor <- box_call(fx, lower, upper, correlation = 2L)
  expect_true(taylor$correlation_fallback)
  expect_false(taylor$correlation_used)
  expect_identical(taylor$correlation_likelihood_tightened, 0L)
  expect_identical(taylor[c("lower", "upper")], plain[c("lower", "upper")])
  # Automatic mode skips a box that is not eligible, and a degenerate one.
  auto <- box_call(fx, lower, upper, correlation = 1L)
  expect_false(auto$correlation_used || auto$correlation_fallback)
  point <- box_call(fx, rep(0.3, 6), rep(0.3, 6), correlation = 1L)
  expect_false(point$correlation_used)
  expect_false(point$transient_used || point$forest_used || point$mass_used)
})

test_that("bad boxes and handles are rejected with their messages", {
  fx <- box_fixture()
  er <- box_fixture(equal_rates = TRUE)
  lo <- rep(0.1, 6)
  hi <- rep(0.2, 6)
  call <- function(ws = fx$ws, lower = lo, upper = hi, gamma = 0, power = 12L, correlation = 0L) {
    tw_call("heterogeneity_nuisance_box_cpp", ws, lower, upper, gamma, FALSE, power, TRUE, correlation)
  }
  cases <- list(
    list(quote(call(lower = lo[1:5])), "invalid nuisance parameter box/gamma"),
    list(quote(call(gamma = 1)), "invalid nuisance parameter box/gamma"),
    list(quote(call(gamma = NaN)), "invalid nuisance parameter box/gamma"),
    list(quote(call(power = 7L)), "boundary_power must be in 8..30"),
    list(quote(call(correlation = 5L)), "correlation must be in 0..4"),
    list(quote(call(lower = c(Inf, lo[-1]), upper = rep(Inf, 6))), "invalid nuisance rate bounds"),
    list(quote(call(upper = c(0.05, hi[-1]))), "invalid nuisance rate bounds"),
    list(quote(call(upper = c(NaN, hi[-1]))), "invalid nuisance rate bounds"),
    list(quote(call(lower = c(-1, lo[-1]))), "invalid nuisance rate bounds"),
    list(quote(call(ws = list())), "invalid nuisance workspace")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  # Infinite equal rates are allowed: uniform transitions.
  r <- tw_call("heterogeneity_nuisance_box_cpp", er$ws, Inf, Inf, 0, FALSE, 12L, TRUE, 0L)
  expect_true(r$lower <= r$upper)
  tw_call("heterogeneity_nuisance_release_cpp", fx$ws)
  expect_error(call(), "released nuisance workspace", fixed = TRUE)
})
