# The multivariate K routine: K_mult against the dense formula, its
# invariances, Blomberg's K for one column, the permutation test against an R
# loop of the same shuffles, and answers that do not depend on threads,
# column groups or batches.

test_that("K_mult equals the dense formula on random trees and dimensions", {
  cases <- expand.grid(d = c(1L, 2L, 50L, 45L), shape = c("plain", "ultrametric", "polytomies", "singles"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    # d = 45 is more dimensions than the 30 species.
    f <- kmult_fixture(30L, case$d, seed = i, ultrametric = case$shape == "ultrametric",
                       polytomies = case$shape == "polytomies", singles = if (case$shape == "singles") 3 else 0)
    r <- kmult_perm(f$tree, f$Y, 5L)
    expect_lt(k_rel_diff(r$K_mult, kmult_dense(f$tree, f$Y)), 1e-10)
    # The observed arrangement is the first of the run.
    expect_identical(r$simulated[1], r$K_mult)
  }
})

test_that("K_mult is unchanged by rotating or rescaling the coordinates", {
  f <- kmult_fixture(40L, 6L, seed = 11)
  Q <- qr.Q(qr(matrix(rnorm(36), 6)))
  set.seed(2)
  base <- kmult_perm(f$tree, f$Y, 50L)
  for (Y in list(f$Y %*% Q, f$Y * 1e3, f$Y * 1e-3 + 1e4)) {
    set.seed(2)
    r <- kmult_perm(f$tree, Y, 50L)
    expect_lt(k_rel_diff(r$simulated, base$simulated), 1e-8)
    expect_identical(r$exceedance_count, base$exceedance_count)
  }
})

test_that("one column gives Blomberg's K and the K test's P with the same seed", {
  f <- kmult_fixture(60L, 1L, seed = 4, polytomies = TRUE)
  r <- kmult_perm(f$tree, f$Y, 1L)
  expect_lt(k_rel_diff(r$K_mult, k_dense(k_vcv(f$tree), f$Y)), 1e-10)
  set.seed(9)
  multi <- phylo_signal(f$tree, f$Y, method = "Kmult", nsim = 199)
  set.seed(9)
  k <- phylo_signal(f$tree, f$Y, method = "K", nsim = 199)
  expect_lt(k_rel_diff(multi$sims, k$sims[[1]]), 1e-12)
  expect_identical(multi$table[c("P", "MCSE_P")], k$table[c("P", "MCSE_P")])
})

test_that("the permutation test matches an R loop over the same shuffles", {
  f <- kmult_fixture(25L, 4L, seed = 21)
  set.seed(5)
  r <- kmult_perm(f$tree, f$Y, 60L)
  set.seed(5)
  rows <- k_r_shuffles(60L, 25L, include_observed = TRUE)
  dense <- apply(rows, 1, function(p) kmult_dense(f$tree, f$Y[p, ]))
  expect_lt(k_rel_diff(r$simulated, dense), 1e-10)
  expect_equal(r$exceedance_count, sum(dense >= dense[1] * (1 - 1e-12)))
  # Without the observed arrangement every row is a shuffle.
  set.seed(5)
  shuffles <- kmult_perm(f$tree, f$Y, 3L, include_observed = FALSE)$simulated
  set.seed(5)
  rows <- k_r_shuffles(3L, 25L)
  expect_lt(k_rel_diff(shuffles, apply(rows, 1, function(p) kmult_dense(f$tree, f$Y[p, ]))), 1e-10)
})

test_that("threads, column groups and batches do not change the answer", {
  f <- kmult_fixture(200L, 12L, seed = 8)
  run <- function(threads, budget_mb) {
    set.seed(3)
    kmult_perm(f$tree, f$Y, 97L, n_threads = threads, budget_mb = budget_mb)
  }
  base <- run(1L, 512)
  expect_identical(c(base$width, base$batch), c(12L, 97L))
  # 0.02 MiB holds a few columns of the copy and a few shuffles at a time.
  small <- run(1L, 0.02)
  expect_true(small$width < 12L && small$batch < 97L)
  for (other in list(small, run(2L, 512), run(2L, 0.02))) {
    expect_identical(other[c("K_mult", "simulated", "exceedance_count")],
                     base[c("K_mult", "simulated", "exceedance_count")])
  }
})

test_that("the routine refuses malformed input with its own message", {
  f <- kmult_fixture(10L, 3L, seed = 1)
  bad_value <- f$Y
  bad_value[2, 2] <- NaN
  cases <- list(
    list(quote(kmult_perm(f$tree, f$Y[-1, ], 5L)), "X must have one row per compiled tree tip and at least one column."),
    list(quote(kmult_perm(f$tree, f$Y[, 0], 5L)), "X must have one row per compiled tree tip and at least one column."),
    list(quote(kmult_perm(f$tree, bad_value, 5L)), "X must contain only finite values."),
    list(quote(kmult_perm(f$tree, f$Y, 0L)), "nsim must be a positive integer."),
    list(quote(kmult_perm(f$tree, f$Y, 5L, budget_mb = 0)), "budget_mb must be one positive number."),
    list(quote(kmult_perm(f$tree, f$Y, 5L, n_threads = 0L)), "n_threads must be positive."))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
