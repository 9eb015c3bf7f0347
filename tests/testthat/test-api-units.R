# K, lambda and D do not depend on the units of the traits or of the branch
# lengths, down to the ends of double precision.

units_fixture <- function() {
  set.seed(3)
  tree <- ape::rtree(30)
  x <- named(ape::rTraitCont(tree), tree)
  list(tree = tree, x = x, b = named(as.integer(x > stats::median(x)), tree))
}

with_lengths <- function(tree, f) {
  tree$edge.length <- f(tree$edge.length)
  tree
}

k_of <- function(tree, x) {
  set.seed(1)
  phylo_signal(tree, x, nsim = 99)$table[c("K", "P")]
}

d_of <- function(tree, b) {
  set.seed(1)
  unclass(phylo_d(tree, b, nsim = 200))[c("D", "observed", "random", "brownian")]
}

test_that("K and lambda are the same for a trait in any units", {
  f <- units_fixture()
  k <- k_of(f$tree, f$x)
  lambda <- phylo_signal(f$tree, f$x, method = "lambda")$table
  for (scale in c(1e-200, 1e-160, 1e160, 2^-700)) {
    info <- format(scale)
    expect_equal(k_of(f$tree, f$x * scale), k, tolerance = 1e-12, info = info)
    fit <- phylo_signal(f$tree, f$x * scale, method = "lambda", profile_points = 51)
    # The density of n values in units 1/scale is scale^-n times theirs.
    expect_equal(fit$table$lambda, lambda$lambda, tolerance = 1e-8, info = info)
    expect_equal(fit$table$LR, lambda$LR, tolerance = 1e-8, info = info)
    expect_equal(fit$table$logLik, lambda$logLik - 30 * log(scale), tolerance = 1e-10, info = info)
    expect_equal(fit$table$logLik0, lambda$logLik0 - 30 * log(scale), tolerance = 1e-10,
                 info = info)
    expect_equal(range(fit$profiles[[1]]$logLik + 30 * log(scale)),
                 range(lambda$logLik0, fit$table$logLik + 30 * log(scale)), tolerance = 1e-10,
                 info = info)
  }
  # A power of two scales every rounding with it: the results are exact.
  expect_identical(k_of(f$tree, f$x * 2^-700), k)
})

test_that("one value near the largest double does not overflow K or lambda", {
  f <- units_fixture()
  x <- f$x
  x[1] <- 1e308
  # Beside 1e308 the other values are nothing: K is that of one tip apart.
  indicator <- replace(x * 0, 1, 1)
  expect_equal(k_of(f$tree, x)$K,
               unname(k_dense(k_vcv(f$tree), indicator[f$tree$tip.label])), tolerance = 1e-10)
  fit <- phylo_signal(f$tree, x, method = "lambda")$table
  ref <- phylo_signal(f$tree, indicator, method = "lambda")$table
  expect_equal(fit$lambda, ref$lambda, tolerance = 1e-8)
  expect_equal(fit$logLik, ref$logLik - 30 * log(1e308), tolerance = 1e-10)
})

test_that("K, lambda and D are the same for branch lengths in any units", {
  f <- units_fixture()
  k <- k_of(f$tree, f$x)
  lambda <- phylo_signal(f$tree, f$x, method = "lambda")$table
  d <- d_of(f$tree, f$b)
  for (scale in c(1e-200, 1e200, 2^-900)) {
    tree <- with_lengths(f$tree, function(l) l * scale)
    info <- format(scale)
    expect_equal(k_of(tree, f$x), k, tolerance = 1e-12, info = info)
    fit <- phylo_signal(tree, f$x, method = "lambda")$table
    expect_equal(fit[c("lambda", "logLik", "logLik0", "LR")], lambda[c("lambda", "logLik", "logLik0", "LR")],
                 tolerance = 1e-8, info = info)
    expect_equal(d_of(tree, f$b), d, tolerance = 1e-12, info = info)
  }
  # Lengths times 2^-900 are used as exactly the lengths given.
  expect_identical(d_of(with_lengths(f$tree, function(l) l * 2^-900), f$b), d)
  # Times 1e-320 the lengths are subnormal, held to a few digits only: the
  # statistics are those of the lengths as held, and finite.
  held <- with_lengths(f$tree, function(l) l * 1e-320)
  exact <- with_lengths(held, function(l) l * 2^1000 * 2^62)
  expect_identical(k_of(held, f$x), k_of(exact, f$x))
  expect_identical(d_of(held, f$b), d_of(exact, f$b))
  expect_true(all(is.finite(unlist(d_of(held, f$b)))))
  expect_equal(phylo_signal(held, f$x, method = "lambda")$table$lambda,
               phylo_signal(exact, f$x, method = "lambda")$table$lambda, tolerance = 1e-8)
})

test_that("ordinary values and lengths reach the likelihood exactly as given", {
  f <- units_fixture()
  X <- cbind(a = f$x, b = f$x * 1e30, c = f$x * 1e-30)
  # Any rescaling and back would leave its rounding in the log-likelihoods.
  for (tree in list(f$tree, with_lengths(f$tree, function(l) l * 1e-30))) {
    fit <- phylo_signal(tree, X, method = "lambda")$table
    direct <- tw_call("fast_lambda_tree_optimize_cpp", tw_compile(tree), X[tree$tip.label, ], NULL, TRUE,
                      FALSE, 2L, 64L, 1L, 1e-8)
    expect_identical(fit[c("lambda", "logLik", "logLik0")], as.data.frame(direct[c("lambda", "logLik", "logLik0")]))
  }
})

test_that("clade_signal gives the same clade values in any units, and keeps the units given", {
  set.seed(3)
  tree <- ape::rtree(60)
  x <- named(ape::rTraitCont(tree), tree)
  b <- named(as.integer(x > stats::median(x)), tree)
  scan <- function(t, v, method) {
    set.seed(1)
    clade_signal(t, v, method = method, min_tips = 10, max_tips = 30,
                 nsim = if (method != "lambda") 49, signal_test = method == "lambda")
  }
  for (method in c("K", "lambda", "D")) {
    v <- if (method == "D") b else x
    base <- scan(tree, v, method)
    expect_true(all(base$table$status == "ok"))
    for (scale in c(1e-200, 1e200)) {
      got <- scan(with_lengths(tree, function(l) l * scale), v, method)
      expect_equal(got$table, base$table, tolerance = 1e-9, info = method)
      expect_identical(got$crowns[[1]]$edge.length, base$crowns[[1]]$edge.length * scale)
    }
    if (method == "D") next
    for (scale in c(1e-200, 1e160)) {
      got <- scan(tree, v * scale, method)
      expect_equal(got$table, base$table, tolerance = 1e-9, info = method)
      expect_identical(got$X, base$X * scale)
    }
  }
})
