# Convergence diagnostics of the delta chains: moments, single-chain ESS,
# split R-hat, rank-normalised diagnostics and batch-means MCSE.

diagnose <- function(a, b) tw_call("delta_diagnostics_cpp", a, b)

test_that("the list has its 37 elements in order, with one-column chain summaries", {
  a <- ar1_chains(40, 3, seed = 1)
  d <- diagnose(a, ar1_chains(40, 3, seed = 2))
  expect_identical(names(d), c(
    "alpha_mean", "beta_mean", "alpha_sd", "beta_sd", "chain_alpha_mean", "chain_beta_mean",
    "chain_alpha_sd", "chain_beta_sd", "alpha_chain_mean", "beta_chain_mean", "alpha_chain_sd",
    "beta_chain_sd", "ESS_alpha", "ESS_beta", "ESS_Delta", "split_Rhat_Delta", "split_Rhat_alpha",
    "split_Rhat_beta", "Rhat_alpha", "Rhat_beta", "alpha_beta_cov", "mean_covariance",
    "sample_alpha_beta_cov", "MCSE_Delta", "rank_Rhat_alpha", "ESS_bulk_alpha", "ESS_tail_alpha",
    "rank_Rhat_beta", "ESS_bulk_beta", "ESS_tail_beta", "rank_Rhat_Delta", "ESS_bulk_Delta",
    "ESS_tail_Delta", "relative_MCSE_Delta", "n_saved", "n_chains", "n_iter"))
  expect_identical(dim(d$chain_alpha_mean), c(3L, 1L))
  expect_identical(dim(d$mean_covariance), c(2L, 2L))
  expect_identical(d[c("n_saved", "n_chains", "n_iter")],
                   list(n_saved = 120, n_chains = 3L, n_iter = 40L))
})

test_that("moments, single-chain ESS and batch-means MCSE agree with R", {
  a <- ar1_chains(257, 3, phi = 0.9, seed = 3)
  b <- ar1_chains(257, 3, phi = 0.5, shift = 1, seed = 4)
  delta <- b / a
  d <- diagnose(a, b)
  expect_equal(c(d$alpha_mean, d$beta_mean, d$alpha_sd, d$beta_sd),
               c(mean(a), mean(b), sd(a), sd(b)), tolerance = 1e-12)
  expect_equal(d$chain_beta_mean[, 1], colMeans(b), tolerance = 1e-12)
  expect_equal(d$chain_alpha_sd[, 1], apply(a, 2, sd), tolerance = 1e-12)
  expect_identical(d[9:12], setNames(d[5:8], names(d)[9:12]))
  expect_equal(d$sample_alpha_beta_cov, cov(as.vector(a), as.vector(b)), tolerance = 1e-12)

  for (pair in list(list(d$ESS_alpha, a), list(d$ESS_beta, b), list(d$ESS_Delta, delta))) {
    expect_equal(pair[[1]], min(length(pair[[2]]), sum(apply(pair[[2]], 2, r_single_ess))),
                 tolerance = 1e-10)
  }

  cm <- r_batch_means_cov(a, b)
  expect_equal(d$mean_covariance, unname(cm[1:2, 1:2]), tolerance = 1e-10)
  expect_equal(d$alpha_beta_cov, cm[1, 2], tolerance = 1e-10)
  expect_equal(d$MCSE_Delta, sqrt(cm[3, 3]), tolerance = 1e-10)
  expect_equal(d$relative_MCSE_Delta, d$MCSE_Delta / mean(delta), tolerance = 1e-12)
})

test_that("split and rank-normalised diagnostics agree with posterior", {
  skip_if_not_installed("posterior")
  fixtures <- list(
    # Odd length: the middle draws enter the median and tail quantiles only.
    list(a = ar1_chains(301, 4, seed = 5), b = ar1_chains(301, 4, phi = 0.95, seed = 6)),
    # Rounded draws give long runs of ties (average ranks); one chain starts off.
    list(a = round(ar1_chains(200, 2, seed = 7), 1),
         b = ar1_chains(200, 2, phi = 0.3, seed = 8) * rep(c(1, 1.4), each = 200)),
    # A single chain: R-hat of its two halves.
    list(a = ar1_chains(120, 1, seed = 9), b = ar1_chains(120, 1, seed = 10))
  )
  for (f in fixtures) {
    d <- diagnose(f$a, f$b)
    draws <- list(alpha = f$a, beta = f$b, Delta = f$b / f$a)
    for (q in names(draws)) {
      x <- draws[[q]]
      expect_equal(d[[paste0("rank_Rhat_", q)]], posterior::rhat(x), tolerance = 1e-10)
      expect_equal(d[[paste0("ESS_bulk_", q)]], posterior::ess_bulk(x), tolerance = 1e-10)
      expect_equal(d[[paste0("ESS_tail_", q)]], posterior::ess_tail(x), tolerance = 1e-10)
      classic <- if (ncol(x) > 1) posterior::rhat_basic(x, split = TRUE) else NaN
      expect_equal(d[[paste0("split_Rhat_", q)]], classic, tolerance = 1e-10)
    }
    expect_identical(d[c("Rhat_alpha", "Rhat_beta")],
                     list(Rhat_alpha = d$split_Rhat_alpha, Rhat_beta = d$split_Rhat_beta))
  }
})

test_that("chains too long to transform together give the same ESS column by column", {
  skip_if_not_installed("posterior")
  # 8 chains of 65610 draws: the split matrix (16 columns padded to 2^18)
  # exceeds 2^20 values, so each column is transformed on its own; its
  # 524880 split values are also past the size of the normal-score cache.
  a <- ar1_chains(65610, 8, phi = 0.6, seed = 11)
  d <- diagnose(a, a * 1.5)
  expect_equal(d$ESS_bulk_alpha, posterior::ess_bulk(a), tolerance = 1e-9)
  expect_equal(d$ESS_tail_alpha, posterior::ess_tail(a), tolerance = 1e-9)
})

test_that("short, single and constant chains follow the small-sample conventions", {
  rank_names <- paste0(rep(c("rank_Rhat_", "ESS_bulk_", "ESS_tail_"), 3),
                       rep(c("alpha", "beta", "Delta"), each = 3))
  ess_names <- grep("^ESS_(bulk|tail)", rank_names, value = TRUE)

  # Two chains of 4: classic split R-hat is formed, the 2-row split matrix has no ESS.
  a4 <- cbind(c(1, 2, 3, 4), c(2, 3, 5, 4))
  b4 <- cbind(c(2, 1, 1, 3), c(1, 2, 2, 1))
  d <- diagnose(a4, b4)
  halves <- list(1:2, 3:4)
  hm <- c(sapply(halves, function(i) mean(a4[i, 1])), sapply(halves, function(i) mean(a4[i, 2])))
  hv <- c(sapply(halves, function(i) var(a4[i, 1])), sapply(halves, function(i) var(a4[i, 2])))
  expect_equal(d$split_Rhat_alpha, sqrt((var(hm) + mean(hv) / 2) / mean(hv)), tolerance = 1e-14)
  expect_true(all(is.nan(unlist(d[ess_names]))))
  expect_true(all(is.finite(unlist(d[paste0("rank_Rhat_", c("alpha", "beta", "Delta"))]))))

  # Odd n = 5: still a 2-row split matrix.
  d5 <- diagnose(ar1_chains(5, 3, seed = 12), ar1_chains(5, 3, seed = 13))
  expect_true(all(is.nan(unlist(d5[ess_names]))))

  # n = 10, two chains: 5 split rows, tau = 2, bulk ESS = 20 / 2.
  d10 <- diagnose(ar1_chains(10, 2, seed = 14), ar1_chains(10, 2, seed = 15))
  expect_equal(unlist(d10[c("ESS_bulk_alpha", "ESS_bulk_beta", "ESS_bulk_Delta")]),
               c(ESS_bulk_alpha = 10, ESS_bulk_beta = 10, ESS_bulk_Delta = 10))

  # One chain: no classic split R-hat, but R-hat of the two halves.
  d1 <- diagnose(ar1_chains(50, 1, seed = 16), ar1_chains(50, 1, seed = 17))
  expect_true(all(is.nan(unlist(d1[c("split_Rhat_alpha", "split_Rhat_beta", "split_Rhat_Delta")]))))
  expect_true(is.finite(d1$rank_Rhat_alpha))

  # Constant alpha: no rank diagnostics for it, ESS_alpha = N.
  b <- ar1_chains(30, 2, seed = 18)
  dc <- diagnose(matrix(2, 30, 2), b)
  expect_true(all(is.nan(unlist(dc[c("rank_Rhat_alpha", "ESS_bulk_alpha", "ESS_tail_alpha")]))))
  expect_identical(dc$ESS_alpha, 60)
  expect_identical(dc$split_Rhat_alpha, 1)
  expect_true(is.finite(dc$rank_Rhat_beta))

  # One draw per chain: zero spreads, everything else NaN rather than an error.
  d11 <- diagnose(matrix(c(1, 2), 1), matrix(c(3, 4), 1))
  expect_identical(d11$chain_alpha_sd[, 1], c(0, 0))
  expect_identical(d11$ESS_alpha, 2)
  expect_true(all(is.nan(unlist(d11[c(rank_names, "split_Rhat_Delta")]))))
  d0 <- diagnose(matrix(1), matrix(2))
  expect_identical(c(d0$alpha_sd, d0$MCSE_Delta, d0$ESS_Delta), c(0, 0, 1))
})

test_that("invalid chains are rejected before anything is computed", {
  dims <- "alpha_chain and beta_chain must have matching non-empty dimensions."
  values <- "alpha_chain and beta_chain must be finite and positive."
  good <- matrix(1:6 / 2, 3)
  cases <- list(
    list(a = matrix(numeric(0), 0, 2), b = matrix(numeric(0), 0, 2), msg = dims),
    list(a = good, b = matrix(1, 3, 3), msg = dims),
    list(a = good, b = matrix(1, 2, 2), msg = dims),
    list(a = good, b = replace(good, 2, 0), msg = values),
    list(a = replace(good, 4, -1), b = good, msg = values),
    list(a = replace(good, 1, NA), b = good, msg = values),
    list(a = good, b = replace(good, 6, Inf), msg = values)
  )
  for (case in cases) expect_error(diagnose(case$a, case$b), case$msg, fixed = TRUE)
})
