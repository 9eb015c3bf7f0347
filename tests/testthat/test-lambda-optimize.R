# ML lambda with the likelihood-ratio test and the profile.

fit_lambda <- function(rec, X, max_lambda = NULL, lr = TRUE, profile = FALSE, points = 5L,
                       chunk = 1L, threads = 1L, tol = 1e-8) {
  tw_call("fast_lambda_tree_optimize_cpp", rec, X, max_lambda, lr, profile, points, chunk,
          threads, tol)
}

test_that("the estimate beats a fine grid, and LR and P follow from the fit", {
  for (tree in lambda_trees(60, seed = 4)) {
    rec <- tw_compile(tree)
    X <- lambda_traits(tree, seed = 9)
    res <- fit_lambda(rec, X, tol = 1e-10)
    U <- res$max_lambda
    grid <- seq(0, U, length.out = 401)[-401]
    table <- tw_call("fast_lambda_tree_fixed_cpp", rec, X, grid, 3L, 1L)
    expect_true(all(res$valid))
    expect_true(all(res$lambda >= 0 & res$lambda <= U))
    # At least as good as the best grid point, up to the search tolerance.
    expect_true(all(res$logLik >= apply(table$logLik, 2, max) - 1e-8))
    # The reported fit is the engine's fit at the estimate.
    at_hat <- vapply(seq_len(ncol(X)), function(j) {
      f <- tw_call("fast_lambda_tree_fixed_cpp", rec, X[, j, drop = FALSE], res$lambda[j], 1L, 1L)
      c(f$logLik, f$gls_mean, f$sigma2)
    }, numeric(3))
    expect_identical(rbind(res$logLik, res$gls_mean, res$sigma2), unname(at_hat))
    expect_identical(res$logLik0, table$logLik[1, ])
    expect_equal(res$LR, pmax(0, 2 * (res$logLik - res$logLik0)), tolerance = 1e-14)
    expect_equal(res$P, pchisq(res$LR, 1, lower.tail = FALSE), tolerance = 1e-10)
    expect_identical(res$status, rep("ok", 3))
    # Offsets do not move the estimate.
    expect_equal(res$lambda[2], res$lambda[1], tolerance = 1e-6)
  }
})

test_that("the estimate agrees with R's optimize() on the dense likelihood", {
  tree <- lambda_trees(50, seed = 8)$ultrametric
  X <- lambda_traits(tree, seed = 2)[, c("bm", "noise")]
  C <- ape::vcv(tree)
  res <- fit_lambda(tw_compile(tree), X, tol = 1e-9)
  for (j in 1:2) {
    ref <- optimize(function(l) tw_call("lambda_loglik_cpp", l, C, X[, j]),
                    c(0, res$max_lambda), maximum = TRUE, tol = 1e-9)
    # Both optimise the same function; ties near flat optima allow 1e-6.
    expect_equal(res$lambda[j], ref$maximum, tolerance = 1e-6)
    expect_equal(res$logLik[j], ref$objective, tolerance = 1e-9)
  }
  # No phylogenetic signal: the likelihood falls from lambda = 0, which the
  # check against the ends reports exactly, with LR 0.
  expect_identical(res$lambda[2], 0)
  expect_identical(res$logLik[2], res$logLik0[2])
  expect_identical(res$LR[2], 0)
})

test_that("paired elements hold the same values and the profile repeats the fits", {
  tree <- lambda_trees(40, seed = 6)$nonultrametric
  rec <- tw_compile(tree)
  X <- lambda_traits(tree, seed = 3)
  res <- fit_lambda(rec, X, profile = TRUE, points = 6L)
  expect_identical(names(res), c("lambda", "lambda_hat", "logLik", "logL", "gls_mean", "sigma2",
                                 "logLik0", "logL0", "LR", "P", "valid", "status", "max_lambda",
                                 "profile", "profile_lambda", "profile_logLik", "peaks",
                                 "tied_tips"))
  expect_identical(res[c("lambda_hat", "logL", "logL0")], setNames(res[c("lambda", "logLik", "logLik0")],
                                                                   c("lambda_hat", "logL", "logL0")))
  expect_identical(res$profile, list(lambda = res$profile_lambda, logLik = res$profile_logLik))

  U <- res$max_lambda
  expect_identical(res$profile_lambda,
                   sort(unique(c(0:5 * U / 5, if (U >= 1) 1, 0, U, res$lambda))))
  expect_identical(dim(res$profile_logLik), c(length(res$profile_lambda), 3L))
  hat_rows <- match(res$lambda, res$profile_lambda)
  expect_identical(res$profile_logLik[cbind(hat_rows, 1:3)], res$logLik)
  expect_identical(res$profile_logLik[1, ], res$logLik0)
  grid <- tw_call("fast_lambda_tree_fixed_cpp", rec, X, res$profile_lambda, 3L, 1L)
  expect_identical(res$profile_logLik, grid$logLik)

  off <- fit_lambda(rec, X, profile = FALSE, points = 1L)
  expect_null(off$profile)
  expect_null(off$profile_lambda)
  expect_null(off$profile_logLik)
  expect_identical(off$lambda, res$lambda)
  no_lr <- fit_lambda(rec, X, lr = FALSE)
  expect_true(all(is.na(no_lr$LR)) && all(is.na(no_lr$P)))
  for (chunk in c(2L, 5L)) {
    for (threads in 1:2) {
      expect_identical(fit_lambda(rec, X, profile = TRUE, points = 6L, chunk = chunk,
                                  threads = threads), res)
    }
  }
})

test_that("traits fitted together get exactly the fits each gets alone", {
  # Many noise traits descend to lambda = 0 along one path and share its
  # preparations; the others part ways early. Every entry must be what the
  # trait alone gives, bit for bit.
  for (tree in lambda_trees(45, seed = 12)) {
    rec <- tw_compile(tree)
    n <- length(tree$tip.label)
    set.seed(21)
    X <- cbind(lambda_traits(tree, seed = 4), matrix(rnorm(n * 12), n), const = 2,
               lambda_traits(tree, seed = 5)[, "bm"] * 1e-7)
    for (ml in list(NULL, 0.7)) {
      all <- fit_lambda(rec, X, max_lambda = ml, profile = TRUE, points = 4L, tol = 2^-13)
      ones <- lapply(seq_len(ncol(X)), function(j) {
        fit_lambda(rec, X[, j, drop = FALSE], max_lambda = ml, profile = TRUE, points = 4L,
                   tol = 2^-13)
      })
      for (e in c("lambda", "logLik", "gls_mean", "sigma2", "logLik0", "LR", "P", "valid", "status",
                  "peaks")) {
        expect_identical(all[[e]], vapply(ones, function(o) o[[e]], all[[e]][1]), info = e)
      }
      same_profile <- vapply(seq_along(ones), function(j) {
        o <- ones[[j]]
        identical(all$profile_logLik[match(o$profile_lambda, all$profile_lambda), j],
                  o$profile_logLik[, 1])
      }, TRUE)
      expect_true(all(same_profile))
    }
  }
})

test_that("two-peaked likelihoods report the higher peak and say they had two", {
  # Found by simulation on 10-tip trees: Brent's first points lead it to
  # the lower of two peaks (at 0 or near the upper end of an ultrametric
  # tree); logLik gaps 0.004 to 2.1.
  fixtures <- data.frame(seed = c(285, 477, 1497, 616, 782), coal = c(TRUE, TRUE, TRUE, FALSE, FALSE))
  for (i in seq_len(nrow(fixtures))) {
    set.seed(fixtures$seed[i])
    tree <- if (fixtures$coal[i]) ape::rcoal(10) else ape::rtree(10)
    tree <- ape::reorder.phylo(tree, "postorder")
    x <- rnorm(10) + if (fixtures$seed[i] %% 3 == 0) drop(t(chol(ape::vcv(tree))) %*% rnorm(10)) else 0
    rec <- tw_compile(tree)
    res <- fit_lambda(rec, cbind(x), profile = TRUE, points = 51L)
    fine <- tw_call("fast_lambda_tree_fixed_cpp", rec, cbind(x), seq(0, res$max_lambda, length.out = 2001),
                    1L, 1L)$logLik
    info <- paste("seed", fixtures$seed[i])
    expect_gte(res$logLik, max(fine) - 1e-9)
    expect_gte(res$logLik, max(res$profile_logLik))
    expect_gte(res$logLik - res$logLik0, 0)
    expect_identical(res$peaks, 2L, info = info)
    expect_identical(res$status, "ok", info = info)
  }
})

test_that("LR is never negative and the estimate beats both ends over many random traits", {
  for (tree in lambda_trees(12, seed = 3)) {
    rec <- tw_compile(tree)
    set.seed(8)
    X <- matrix(rnorm(12 * 300), 12)
    res <- fit_lambda(rec, X, profile = TRUE, points = 11L)
    expect_true(all(res$valid))
    expect_true(all(res$logLik >= res$logLik0))
    on_grid <- res$profile_lambda %in% (0:10 * res$max_lambda / 10)
    expect_true(all(res$logLik >= apply(res$profile_logLik[on_grid, ], 2, max)))
    expect_true(all(res$LR >= 0))
    expect_true(all(res$peaks %in% 1:3))
    # Traits best at an end report it exactly.
    expect_true(all(res$LR[res$lambda == 0] == 0))
    expect_true(any(res$lambda == 0))
  }
})

test_that("identical sister tips at the deepest node make the likelihood unbounded", {
  # Ultrametric: U = 2, where the terminal edges of a and b vanish.
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2);")
  rec <- tw_compile(tree)
  X <- cbind(tied = c(1, 1, 3, 0, 2), apart = c(1, 1.2, 3, 0, 2), other = c(1, 1.2, 3, 3, 2))
  res <- fit_lambda(rec, X, profile = TRUE)
  expect_identical(res$max_lambda, 2)
  expect_identical(res$status, c("lambda likelihood is unbounded: sister tips with identical values",
                                 "ok", "ok"))
  expect_identical(res$valid, c(FALSE, TRUE, TRUE))
  expect_identical(res$logLik[1], Inf)
  expect_true(is.na(res$lambda[1]) && is.na(res$LR[1]) && is.na(res$P[1]))
  expect_identical(res$tied_tips, list(1:2, NULL, NULL))
  expect_identical(res$peaks[1], 0L)
  expect_true(all(res$lambda[2:3] < 2))
  expect_identical(fit_lambda(rec, X[, 1, drop = FALSE])$status, res$status[1])
  # Below the boundary nothing vanishes: an ordinary estimate.
  low <- fit_lambda(rec, X, max_lambda = 1.5)
  expect_identical(low$status, rep("ok", 3))
  expect_identical(low$tied_tips, list(NULL, NULL, NULL))
})

test_that("max_lambda lowers the search interval; a constant trait is undefined alone", {
  tree <- lambda_trees(40, seed = 6)$ultrametric
  rec <- tw_compile(tree)
  X <- cbind(lambda_traits(tree, seed = 1)[, c("bm", "noise")], const = -4)
  res <- fit_lambda(rec, X, max_lambda = 0.5, profile = TRUE)
  expect_identical(res$max_lambda, 0.5)
  expect_true(all(res$lambda[1:2] <= 0.5))
  expect_identical(max(res$profile_lambda), 0.5)
  expect_identical(res$valid, c(TRUE, TRUE, FALSE))
  expect_identical(res$status[3], "lambda likelihood is undefined on this trait/tree")
  expect_true(is.na(res$lambda[3]) && is.na(res$sigma2[3]) && is.na(res$LR[3]) && is.na(res$P[3]))
  expect_identical(c(res$logLik[3], res$logLik0[3]), c(-Inf, -Inf))
  expect_identical(res$gls_mean[3], -4)
  expect_identical(res$profile_logLik[, 3], rep(-Inf, nrow(res$profile_logLik)))
  alone <- fit_lambda(rec, X[, 1:2], max_lambda = 0.5)
  expect_identical(res$lambda[1:2], alone$lambda)
  expect_identical(fit_lambda(rec, X[, 1:2], max_lambda = 1L)$max_lambda, 1)
  # Just above the boundary (within rounding) is capped at it.
  U <- fit_lambda(rec, X[, 1:2])$max_lambda
  expect_identical(fit_lambda(rec, X[, 1:2], max_lambda = U * (1 + 2^-50))$max_lambda, U)
})

test_that("invalid arguments give their messages", {
  tree <- ape::read.tree(text = "((a:0.4,b:0.4):1.6,(c:1,d:1):1);")
  rec <- tw_compile(tree)
  X <- matrix(c(1, 3, 2, 5))
  cases <- list(
    list(list(X = matrix(1, 3, 1)), "X must have one row per compiled_tree tip (in tip-id order)."),
    list(list(X = matrix(0, 4, 0)), "X must contain at least one trait column."),
    list(list(chunk = 0L), "trait_chunk must be a positive integer."),
    list(list(threads = -1L), "n_threads must be a positive integer."),
    list(list(tol = 0), "tol must be finite and positive."),
    list(list(tol = Inf), "tol must be finite and positive."),
    list(list(profile = TRUE, points = 1L), "profile_points must be at least two when profile is TRUE."),
    list(list(X = replace(X, 3, Inf)), "X must contain only finite trait values."),
    list(list(max_lambda = c(1, 2)), "max_lambda must be NULL or a single numeric value."),
    list(list(max_lambda = "1"), "max_lambda must be NULL or a single numeric value."),
    list(list(max_lambda = 0), "max_lambda must be finite and positive."),
    list(list(max_lambda = NA_integer_), "max_lambda must be finite and positive."),
    list(list(max_lambda = 2), "max_lambda exceeds the phytools tree boundary.")
  )
  for (cs in cases) {
    args <- utils::modifyList(list(rec = rec, X = X), cs[[1]])
    expect_error(do.call(fit_lambda, args), cs[[2]], fixed = TRUE, info = cs[[2]])
  }
  # The boundary of this tree is 1.25; the reader's own messages come first.
  expect_identical(fit_lambda(rec, X, max_lambda = 1.25)$max_lambda, 1.25)
  expect_error(fit_lambda(rec[c("n_tip", "children")], matrix(1, 3, 1)),
               "compiled_tree must contain n_tip and n_total.", fixed = TRUE)
})
