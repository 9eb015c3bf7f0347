# The two-chain delta sampler against a plain-R transcription that draws
# from the same generator in the same order.

mcmc <- function(probs, lambda0 = 0.1, sd = 0.5, sim = 200L, thin = 1L, burn = 1L,
                 type = 2L, keep = TRUE) {
  tw_call("delta_mcmc_cpp", probs, lambda0, sd, as.integer(sim), as.integer(thin),
          as.integer(burn), as.integer(type), keep)
}

test_that("the sampler reproduces the R transcription draw for draw", {
  probs <- rbind(delta_probs(25, 3), c(1, 0, 0), c(1 / 3, 1 / 3, 1 / 3))
  cases <- list(
    list(sim = 400, thin = 3, burn = 10, type = 2, lambda0 = 0.1, sd = 0.5),
    list(sim = 300, thin = 1, burn = 1, type = 1, lambda0 = 1, sd = 2),
    list(sim = 250, thin = 7, burn = 250, type = 3, lambda0 = 0.5, sd = 0.05)
  )
  for (case in cases) {
    set.seed(31)
    fit <- mcmc(probs, case$lambda0, case$sd, case$sim, case$thin, case$burn, case$type)
    after <- .Random.seed
    set.seed(31)
    ref <- r_delta_mcmc(probs, case$lambda0, case$sd, case$sim, case$thin, case$burn, case$type)
    expect_identical(.Random.seed, after)
    expect_equal(fit$alpha_chain, ref$alpha_chain, tolerance = 1e-12)
    expect_equal(fit$beta_chain, ref$beta_chain, tolerance = 1e-12)
    expect_equal(fit$entropy[, 1], ref$entropy, tolerance = 1e-14)
    expect_equal(fit[c("delta", "alpha_mean", "beta_mean", "n_saved")],
                 ref[c("delta", "alpha_mean", "beta_mean", "n_saved")], tolerance = 1e-12)
  }
  expect_identical(names(fit), c("delta", "alpha_mean", "beta_mean", "n_saved", "entropy",
                                 "alpha_chain", "beta_chain"))
})

test_that("burn and thin select iterations burn, burn + thin, ... up to sim", {
  probs <- delta_probs(10, 2)
  cases <- data.frame(sim = c(10, 10, 10, 1), thin = c(3, 3, 1, 5), burn = c(10, 1, 1, 1),
                      rows = c(1, 4, 10, 1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(41)
    fit <- mcmc(probs, sim = cs$sim, thin = cs$thin, burn = cs$burn)
    expect_equal(dim(fit$alpha_chain), c(cs$rows, 2))
    expect_identical(fit$n_saved, 2 * cs$rows)
  }
  # The saved rows of a thinned run are the matching rows of the full run.
  set.seed(42)
  full <- mcmc(probs, sim = 10, thin = 1, burn = 1)
  set.seed(42)
  thinned <- mcmc(probs, sim = 10, thin = 3, burn = 1)
  expect_identical(thinned$alpha_chain, full$alpha_chain[c(1, 4, 7, 10), ])
  expect_identical(thinned$beta_chain, full$beta_chain[c(1, 4, 7, 10), ])
  set.seed(42)
  last <- mcmc(probs, sim = 10, thin = 3, burn = 10)
  expect_identical(last$alpha_chain, full$alpha_chain[10, , drop = FALSE])
})

test_that("without kept chains the summaries are unchanged and the chains are 0 x 0", {
  probs <- delta_probs(15, 3)
  set.seed(51)
  kept <- mcmc(probs, sim = 120, thin = 2, burn = 20)
  set.seed(51)
  lean <- mcmc(probs, sim = 120, thin = 2, burn = 20, keep = FALSE)
  expect_identical(lean[1:5], kept[1:5])
  expect_identical(dim(lean$alpha_chain), c(0L, 0L))
  expect_identical(dim(lean$beta_chain), c(0L, 0L))
  expect_equal(kept$delta, mean(kept$beta_chain / kept$alpha_chain), tolerance = 1e-14)
})

test_that("argument errors are raised before any random draw", {
  probs <- rbind(c(1, 0), c(0.4, 0.6))
  order_msg <- "sim, thin, and burn must satisfy 1 <= burn <= sim."
  scale_msg <- "lambda0 and proposal_sd must be finite and positive."
  cases <- list(
    list(args = list(burn = 0L), msg = order_msg),
    list(args = list(sim = 5L, burn = 6L), msg = order_msg),
    list(args = list(thin = 0L), msg = order_msg),
    list(args = list(sim = 0L), msg = order_msg),
    list(args = list(lambda0 = 0), msg = scale_msg),
    list(args = list(lambda0 = Inf), msg = scale_msg),
    list(args = list(sd = -1), msg = scale_msg),
    list(args = list(sd = NaN), msg = scale_msg),
    # Both kinds wrong: the iteration counts are checked first.
    list(args = list(burn = 0L, sd = 0), msg = order_msg),
    list(args = list(probs = matrix(1, 2, 1)), msg = "Delta requires at least two states."),
    list(args = list(probs = rbind(c(0.7, 0.7))),
         msg = "Delta probabilities are invalid and cannot be repaired as roundoff.")
  )
  for (case in cases) {
    set.seed(61)
    before <- .Random.seed
    expect_error(do.call(mcmc, modifyList(list(probs = probs), case$args)), case$msg,
                 fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("a node-free matrix samples the prior alone", {
  set.seed(71)
  fit <- mcmc(matrix(numeric(0), 0, 3), lambda0 = 1, sim = 2000, burn = 200, thin = 2)
  expect_equal(dim(fit$entropy), c(0L, 1L))
  set.seed(71)
  ref <- r_delta_mcmc(matrix(numeric(0), 0, 3), 1, 0.5, 2000, 2, 200, 2)
  expect_equal(fit$alpha_chain, ref$alpha_chain, tolerance = 1e-12)
})
