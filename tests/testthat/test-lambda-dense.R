# Dense, spectral and projected lambda likelihoods.

spectral_inputs <- function(C, Y) {
  d <- diag(C)
  R <- C / sqrt(outer(d, d))
  eig <- eigen(R, symmetric = TRUE)
  w <- 1 / sqrt(d)
  list(e = eig$values, V = eig$vectors, w = w, ldd = sum(log(d)),
       s = drop(crossprod(eig$vectors, w)), t = crossprod(eig$vectors, w * Y))
}

test_that("dense, spectral and projected forms agree with the model written in R", {
  for (tree in lambda_trees(25)) {
    C <- ape::vcv(tree)
    X <- lambda_traits(tree)[, c("bm", "noise")]
    sp <- spectral_inputs(C, X)
    for (lambda in c(0, 0.35, 0.8, 1)) {
      for (j in 1:2) {
        y <- X[, j]
        dense <- tw_call("lambda_loglik_cpp", lambda, C, y)
        expect_equal(dense, lambda_loglik_r(lambda, C, y), tolerance = 1e-10)
        expect_equal(tw_call("lambda_loglik_spectral_cpp", lambda, sp$e, sp$V, sp$w, sp$ldd, y),
                     dense, tolerance = 1e-10)
        expect_equal(tw_call("lambda_loglik_spectral_projected_cpp", lambda, sp$e, sp$s,
                             sp$t[, j], sp$ldd), dense, tolerance = 1e-10)
      }
    }
    # lambda = 1 is the Brownian likelihood of C itself.
    expect_equal(tw_call("lambda_loglik_cpp", 1, C, X[, 1]),
                 lambda_loglik_r(1, C, X[, 1]), tolerance = 1e-10)
  }
})

test_that("numerical failures give -Inf", {
  tree <- lambda_trees(25)$ultrametric
  C <- ape::vcv(tree)
  y <- lambda_traits(tree)[, "bm"]
  sp <- spectral_inputs(C, cbind(y))
  # Beyond the point where the smallest transformed eigenvalue reaches 0.
  bad <- (1 - 1e-9) / (1 - min(sp$e)) + 0.5
  expect_lte(bad * min(sp$e) + 1 - bad, 0)
  expect_identical(tw_call("lambda_loglik_cpp", bad, C, y), -Inf)
  expect_identical(tw_call("lambda_loglik_spectral_cpp", bad, sp$e, sp$V, sp$w, sp$ldd, y), -Inf)
  expect_identical(tw_call("lambda_loglik_spectral_projected_cpp", bad, sp$e, sp$s, sp$t[, 1], sp$ldd), -Inf)
  const <- rep(3, length(y))
  # The projected form takes t as given: t = 2 s is an exactly constant trait.
  expect_identical(tw_call("lambda_loglik_cpp", 0.5, C, const), -Inf)
  expect_identical(tw_call("lambda_loglik_spectral_cpp", 0.5, sp$e, sp$V, sp$w, sp$ldd, const), -Inf)
  expect_identical(tw_call("lambda_loglik_spectral_projected_cpp", 0.5, sp$e, sp$s, 2 * sp$s, sp$ldd), -Inf)
  expect_identical(tw_call("lambda_loglik_spectral_projected_cpp", 0.5, numeric(0), numeric(0),
                           numeric(0), 0), -Inf)
  # Only the upper triangle of C is read, and an unusable matrix is reported
  # by the -Inf alone, with nothing printed.
  printed <- capture.output({
    expect_identical(tw_call("lambda_loglik_cpp", NaN, C, y), -Inf)
    expect_identical(tw_call("lambda_loglik_cpp", 0.5, replace(C, lower.tri(C), 9), y),
                     tw_call("lambda_loglik_cpp", 0.5, C, y))
  }, type = "message")
  expect_identical(printed, character(0))
})

test_that("the projected batch matches the single evaluations for any thread count", {
  tree <- lambda_trees(30)$nonultrametric
  C <- ape::vcv(tree)
  set.seed(3)
  Y <- cbind(lambda_traits(tree), const = 1)
  sp <- spectral_inputs(C, Y)
  lambdas <- c(seq(0, 1, length.out = 9), -50, NaN)
  one <- tw_call("lambda_loglik_spectral_projected_batch_cpp", lambdas, sp$e, sp$s, sp$t, sp$ldd, 1L)
  expect_identical(dim(one), c(length(lambdas), ncol(Y)))
  single <- outer(seq_along(lambdas), seq_len(ncol(Y)), Vectorize(function(i, j) {
    tw_call("lambda_loglik_spectral_projected_cpp", lambdas[i], sp$e, sp$s, sp$t[, j], sp$ldd)
  }))
  expect_equal(one, single, tolerance = 1e-12)
  expect_identical(one[10:11, ], matrix(-Inf, 2, ncol(Y)))
  expect_identical(one[, 4], rep(-Inf, length(lambdas)))
  for (threads in c(0L, -3L, 2L, 7L, .Machine$integer.max)) {
    expect_identical(tw_call("lambda_loglik_spectral_projected_batch_cpp", lambdas, sp$e, sp$s,
                             sp$t, sp$ldd, threads), one)
  }
  expect_identical(dim(tw_call("lambda_loglik_spectral_projected_batch_cpp", numeric(0), sp$e,
                               sp$s, sp$t, sp$ldd, 2L)), c(0L, 4L))
  expect_identical(dim(tw_call("lambda_loglik_spectral_projected_batch_cpp", lambdas, sp$e,
                               sp$s, sp$t[, 0, drop = FALSE], sp$ldd, 2L)), c(11L, 0L))
})

test_that("mismatched dimensions are errors", {
  C <- diag(3)
  y <- c(1, 2, 4)
  e <- rep(1, 3)
  cases <- list(
    list("lambda_loglik_cpp", list(0.5, matrix(1, 3, 2), y), "C must be square and match y length."),
    list("lambda_loglik_cpp", list(0.5, C, y[1:2]), "C must be square and match y length."),
    list("lambda_loglik_spectral_cpp", list(0.5, e, diag(2), e, 0, y),
         "spectral lambda inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_cpp", list(0.5, e, C, e[1:2], 0, y),
         "spectral lambda inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_cpp", list(0.5, e, C, e, 0, c(y, 1)),
         "spectral lambda inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_projected_cpp", list(0.5, e, e[1:2], y, 0),
         "projected spectral lambda inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_projected_cpp", list(0.5, e, e, y[1], 0),
         "projected spectral lambda inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_projected_batch_cpp", list(0.5, e, e[1:2], cbind(y), 0, 1L),
         "projected spectral lambda batch inputs have incompatible dimensions."),
    list("lambda_loglik_spectral_projected_batch_cpp", list(0.5, e, e, cbind(c(y, 1)), 0, 1L),
         "projected spectral lambda batch inputs have incompatible dimensions.")
  )
  for (cs in cases) {
    expect_error(do.call(tw_call, c(cs[[1]], cs[[2]])), cs[[3]], fixed = TRUE, info = cs[[3]])
  }
})
