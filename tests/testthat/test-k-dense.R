k_chol_fixture <- function(n = 30, p = 3, seed = 8) {
  set.seed(seed)
  tree <- k_random_tree(n, polytomies = TRUE, singles = 2)
  C <- k_vcv(tree)
  list(tree = tree, C = C, R = chol(C), trace = sum(diag(C)), X = matrix(rnorm(n * p), n))
}

test_that("dense K from the Cholesky factor equals the dense formula and the tree kernel", {
  f <- k_chol_fixture()
  K <- tw_call("fast_k_chol_batch_cpp", f$X, f$R, f$trace)
  expect_identical(dim(K), c(3L, 1L))
  expect_lt(k_rel_diff(K[, 1], k_dense(f$C, f$X)), 1e-10)
  tree_K <- tw_call("fast_k_tree_batch_cpp", tw_compile(f$tree), f$X, 64L)$K
  expect_lt(k_rel_diff(K[, 1], tree_K), 1e-10)
  # Only the upper triangle of the factor is read.
  R_filled <- f$R
  R_filled[lower.tri(R_filled)] <- 99
  expect_identical(tw_call("fast_k_chol_batch_cpp", f$X, R_filled, f$trace), K)
})

test_that("dense permutation tests equal an R loop over the same rows, for any thread count", {
  f <- k_chol_fixture(n = 25, p = 3)
  f$X[, 3] <- 2  # constant trait: observed K is NaN and never counted
  n <- nrow(f$X)
  perms <- rbind(seq_len(n), t(replicate(40, sample(n))), c(1L, 1L, 2:(n - 1)))
  obs <- k_dense(f$C, f$X[, 1:2])
  sim <- t(apply(perms, 1, function(r) k_dense(f$C, f$X[r, 1:2])))
  full <- tw_call("fast_k_chol_permutation_cpp", f$X, f$R, f$trace, perms, 1L)
  expect_named(full, c("K", "P", "sim_K"))
  expect_lt(k_rel_diff(full$K[1:2, 1], obs), 1e-10)
  expect_lt(k_rel_diff(full$sim_K[, 1:2], sim), 1e-10)
  # The identity row reproduces the observed K exactly.
  expect_identical(full$sim_K[1, ], full$K[, 1])
  expected_P <- colMeans(sweep(full$sim_K[, 1:2], 2, full$K[1:2, 1], ">=") |
                           abs(sweep(full$sim_K[, 1:2], 2, full$K[1:2, 1])) <= 2^-49 * 2)
  expect_equal(full$P[1:2, 1], expected_P, tolerance = 0)
  expect_true(is.nan(full$K[3, 1]))
  expect_identical(full$P[3, 1], 0)
  # Team sizes are capped at the runtime's maximum: a huge request must not
  # allocate a buffer per requested thread.
  for (threads in c(0L, 2L, 3L, 7L, .Machine$integer.max)) {
    expect_identical(tw_call("fast_k_chol_permutation_cpp", f$X, f$R, f$trace, perms, threads), full)
    expect_identical(tw_call("fast_k_chol_permutation_p_cpp", f$X, f$R, f$trace, perms, threads),
                     full[c("K", "P")])
  }
})

test_that("dense kernels: empty permutation sets, one species and bad input", {
  f <- k_chol_fixture(n = 6, p = 2)
  empty <- tw_call("fast_k_chol_permutation_cpp", f$X, f$R, f$trace, matrix(0L, 0, 6), 2L)
  expect_true(all(is.nan(empty$P)))
  expect_identical(dim(empty$sim_K), c(0L, 2L))
  expect_true(all(is.nan(tw_call("fast_k_chol_batch_cpp", matrix(3, 1, 2), matrix(2, 1, 1), 2))))

  perms <- matrix(1:6, 1)
  cases <- list(
    list(f$X[-1, ], f$R, perms, "X rows must match the square cholC matrix."),
    list(f$X, f$R[, -1], perms, "X rows must match the square cholC matrix."),
    list(f$X, f$R, matrix(1:5, 1), "permutations must have one column per species."),
    list(f$X, f$R, matrix(c(0L, 2:6), 1), "permutations must contain 1-based indices in 1:n."),
    list(f$X, f$R, matrix(c(1:5, 7L), 1), "permutations must contain 1-based indices in 1:n."),
    list(f$X, f$R, matrix(c(1:5, NA), 1), "permutations must contain 1-based indices in 1:n.")
  )
  for (case in cases) {
    expect_error(tw_call("fast_k_chol_permutation_cpp", case[[1]], case[[2]], f$trace, case[[3]], 1L),
                 case[[4]], fixed = TRUE)
    expect_error(tw_call("fast_k_chol_permutation_p_cpp", case[[1]], case[[2]], f$trace, case[[3]], 1L),
                 case[[4]], fixed = TRUE)
  }
  expect_error(tw_call("fast_k_chol_batch_cpp", f$X, f$R[-1, ], f$trace),
               "X rows must match the square cholC matrix.", fixed = TRUE)
})
