# The warning text built from a diagnostics list and the delta value.

reason <- function(delta, diagnostics) tw_call("delta_warning_reason_cpp", delta, diagnostics)

healthy_diagnostics <- function() {
  d <- list(ESS_alpha = 500, ESS_beta = 500, split_Rhat_alpha = 1, split_Rhat_beta = 1,
            MCSE_Delta = 0.01, ESS_Delta = 500, split_Rhat_Delta = 1)
  for (s in c("alpha", "beta", "Delta")) {
    d[[paste0("rank_Rhat_", s)]] <- 1.001
    d[[paste0("ESS_bulk_", s)]] <- 400
    d[[paste0("ESS_tail_", s)]] <- 400
  }
  d
}

test_that("each threshold gives its text, in the fixed order", {
  cases <- list(
    list(set = list(), want = NA_character_),
    list(set = list(ESS_alpha = 19), want = "ESS_alpha < 20"),
    list(set = list(ESS_alpha = 19, MCSE_Delta = NaN),
         want = "ESS_alpha < 20; MCSE_Delta is non-finite"),
    list(set = list(ESS_beta = NA), want = "ESS_beta is non-finite"),
    list(set = list(ESS_alpha = 20, split_Rhat_beta = 1.1), want = NA_character_),
    list(set = list(split_Rhat_alpha = 1.2, split_Rhat_beta = Inf),
         want = "split_Rhat_alpha > 1.1; split_Rhat_beta is non-finite"),
    list(set = list(ESS_Delta = 19.9), want = "ESS_Delta is non-finite or < 20"),
    list(set = list(ESS_Delta = -Inf), want = "ESS_Delta is non-finite or < 20"),
    list(set = list(split_Rhat_Delta = 1.11), want = "split_Rhat_Delta is non-finite or > 1.1"),
    list(set = list(rank_Rhat_beta = 1.02, ESS_tail_alpha = 199, ESS_bulk_Delta = NaN),
         want = paste("ESS_tail_alpha is non-finite or < 200",
                      "rank_Rhat_beta is non-finite or > 1.01",
                      "ESS_bulk_Delta is non-finite or < 200", sep = "; ")),
    list(set = list(rank_Rhat_alpha = 1.01, ESS_bulk_beta = 200), want = NA_character_),
    # MCSE 0.06 against |delta| = 1 (delta = -1 below is read through its absolute value).
    list(set = list(MCSE_Delta = 0.06), want = "relative_MCSE_Delta > 0.05"),
    list(set = list(MCSE_Delta = 0.05), want = NA_character_),
    list(set = list(ESS_alpha = 3, MCSE_Delta = 0.2, ESS_bulk_alpha = 10),
         want = paste("ESS_alpha < 20", "ESS_bulk_alpha is non-finite or < 200",
                      "relative_MCSE_Delta > 0.05", sep = "; "))
  )
  for (case in cases) {
    d <- modifyList(healthy_diagnostics(), case$set)
    expect_identical(reason(1, d), case$want)
    expect_identical(reason(-1, d), case$want)
  }
})

test_that("a non-finite delta gives NA whatever the diagnostics", {
  broken <- lapply(healthy_diagnostics(), function(v) NaN)
  for (delta in c(NA, NaN, Inf, -Inf)) expect_identical(reason(delta, broken), NA_character_)
  expect_identical(reason(NA, list()), NA_character_)
})

test_that("the sampler's own diagnostics feed the warning", {
  probs <- delta_probs(20, 3)
  set.seed(81)
  fit <- tw_call("delta_mcmc_cpp", probs, 0.1, 0.5, 60L, 1L, 1L, 2L, TRUE)
  d <- tw_call("delta_diagnostics_cpp", fit$alpha_chain, fit$beta_chain)
  text <- reason(fit$delta, d)
  # 120 draws cannot reach 200 effective draws.
  expect_match(text, "ESS_bulk_alpha is non-finite or < 200", fixed = TRUE)
  expect_match(text, "ESS_tail_Delta is non-finite or < 200", fixed = TRUE)

  # Two chains of 4: every bulk and tail ESS is NaN and listed.
  d4 <- tw_call("delta_diagnostics_cpp", fit$alpha_chain[1:4, ], fit$beta_chain[1:4, ])
  text4 <- strsplit(reason(fit$delta, d4), "; ", fixed = TRUE)[[1]]
  tails <- paste0(rep(c("ESS_bulk_", "ESS_tail_"), 3), rep(c("alpha", "beta", "Delta"), each = 2),
                  " is non-finite or < 200")
  expect_true(all(tails %in% text4))
})

test_that("a list without names or without a read element is an error", {
  expect_error(reason(1, unname(healthy_diagnostics())), "Object was created without names.",
               fixed = TRUE)
  d <- healthy_diagnostics()
  d$split_Rhat_Delta <- NULL
  expect_error(reason(1, d), "Index out of bounds: [index='split_Rhat_Delta'].", fixed = TRUE)
})
