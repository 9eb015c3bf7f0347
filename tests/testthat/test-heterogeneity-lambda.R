# Lambda heterogeneity calibration: common lambda over crowns, Brownian
# simulations under it and the spread of the crown re-fits.

hl_call <- function(crowns, data, observed = 0.2, nsim = 12L, ret = TRUE, reml = FALSE,
                    reference = NA_real_) {
  tw_call("heterogeneity_lambda_calibrate_cpp", crowns, data, observed, nsim, ret, reml,
          reference)
}

# Seeded crowns: two ultrametric (boundary above 1) and one not, each with a
# Brownian trait under lambda 0.6.
hl_fixture <- function(seed = 8) {
  set.seed(seed)
  trees <- list(ape::rcoal(18), ape::rcoal(15), ape::rtree(20))
  data <- lapply(trees, function(tr) {
    C <- ape::vcv(tr)
    Cl <- 0.6 * C
    diag(Cl) <- diag(C)
    drop(t(chol(Cl)) %*% rnorm(nrow(C))) + 3
  })
  list(trees = trees, crowns = lapply(trees, tw_compile), data = data)
}

hl_boundary <- function(rec) {
  tw_call("fast_lambda_tree_fixed_cpp", rec, matrix(rnorm(rec$n_tip)), 0, 1L, 1L)$max_lambda
}

# Dense ML or REML log-likelihood of lambda, written from the model.
hl_dense_loglik <- function(lambda, tree, y, reml) {
  C <- ape::vcv(tree)
  Cl <- lambda * C
  diag(Cl) <- diag(C)
  Ci <- solve(Cl)
  n <- length(y)
  q1q <- sum(Ci)
  r <- y - sum(Ci %*% y) / q1q
  Q <- drop(t(r) %*% Ci %*% r)
  k <- if (reml) n - 1 else n
  s2 <- Q / k
  -0.5 * Q / s2 - 0.5 * k * log(2 * pi) -
    0.5 * (k * log(s2) + as.numeric(determinant(Cl)$modulus) + if (reml) log(q1q) else 0)
}

test_that("the common lambda maximises the summed crown likelihood (ML and REML)", {
  f <- hl_fixture()
  N <- min(vapply(f$crowns, hl_boundary, 0))
  for (reml in c(FALSE, TRUE)) {
    got <- hl_call(f$crowns, f$data, nsim = 2L, reml = reml)
    total <- function(l) sum(vapply(seq_along(f$trees), function(i) {
      hl_dense_loglik(l, f$trees[[i]], f$data[[i]], reml)
    }, 0))
    ref <- optimize(total, c(0, N), maximum = TRUE, tol = 1e-10)
    expect_equal(got$lambda_common, ref$maximum, tolerance = 1e-4, info = reml)
    expect_equal(got$null_logLik, total(got$lambda_common), tolerance = 1e-9, info = reml)
    expect_gte(got$null_logLik, ref$objective - 1e-8)
    expect_identical(got$reference_fit, if (reml) "REML" else "ML")
  }
  # The ML objective is also the tree engine's: the summed logLik of
  # fast_lambda_tree_fixed_cpp at the common lambda.
  got <- hl_call(f$crowns, f$data, nsim = 2L)
  engine <- sum(vapply(seq_along(f$crowns), function(i) {
    tw_call("fast_lambda_tree_fixed_cpp", f$crowns[[i]], matrix(f$data[[i]]),
            got$lambda_common, 1L, 1L)$logLik[1, 1]
  }, 0))
  expect_equal(got$null_logLik, engine, tolerance = 1e-12)
})

# The simulations transcribed: per simulation, crown by crown, one normal per
# non-root node in preorder (internal edges lambda b, terminal edges
# stretched to keep the root distance), then an ML re-fit of every crown by
# the tree optimiser with tolerance 1e-8; the null value is sd of the fits.
# Root distances and branch variances are doubles here (the routine keeps
# them in extended precision), so simulated values may differ in the last
# bit, which the searches (tolerance 1e-8) carry to about the tolerance:
# compared to 1e-7.
hl_ref_null <- function(crowns, lambda, nsim) {
  sds <- lapply(crowns, function(rec) {
    n <- rec$n_tip
    b <- rec$branch_length_by_node
    v <- lambda * b
    tips <- seq_len(n)
    v[tips] <- lambda * b[tips] + (1 - lambda) * rec$root_distance[tips]
    sqrt(v)
  })
  vapply(seq_len(nsim), function(s) {
    sims <- lapply(seq_along(crowns), function(i) {
      rec <- crowns[[i]]
      val <- numeric(rec$n_total)
      for (v in rec$preorder[rec$preorder != rec$root]) {
        val[v] <- val[rec$parent[v]] + rnorm(1) * sds[[i]][v]
      }
      val[seq_len(rec$n_tip)]
    })
    fits <- vapply(seq_along(crowns), function(i) {
      tw_call("fast_lambda_tree_optimize_cpp", crowns[[i]], matrix(sims[[i]]), NULL, FALSE,
              FALSE, 2L, 1L, 1L, 1e-8)$lambda
    }, 0)
    sd(fits)
  }, 0)
}

test_that("seeded null values follow the documented draws and ML re-fits, whatever reml is", {
  f <- hl_fixture()
  seeds <- list()
  for (reml in c(FALSE, TRUE)) {
    set.seed(40)
    got <- hl_call(f$crowns, f$data, nsim = 10L, reml = reml)
    seeds[[length(seeds) + 1]] <- .Random.seed
    set.seed(40)
    ref <- hl_ref_null(f$crowns, got$lambda_common, 10L)
    expect_identical(.Random.seed, seeds[[length(seeds)]])
    expect_equal(got$null, ref, tolerance = 1e-7, info = reml)
    expect_identical(got$nsim_successful, 10L)
    expect_equal(got$P_heterogeneity, (sum(ref >= 0.2) + 1) / 11)
  }
  # The same number of draws in the same order: the generator ends equal.
  expect_identical(seeds[[1]], seeds[[2]])
  set.seed(40)
  again <- hl_call(f$crowns, f$data, nsim = 10L, reml = TRUE)
  set.seed(40)
  expect_identical(hl_call(f$crowns, f$data, nsim = 10L, reml = TRUE), again)
})

test_that("null values stay those of one-by-one re-fits across simulation chunks", {
  # Simulations are drawn and re-fitted in chunks of at most 256; 300 of them
  # span two chunks.
  f <- hl_fixture(seed = 3)
  set.seed(41)
  got <- hl_call(f$crowns, f$data, nsim = 300L, reference = 0.5)
  after <- .Random.seed
  set.seed(41)
  ref <- hl_ref_null(f$crowns, 0.5, 300L)
  expect_identical(.Random.seed, after)
  expect_equal(got$null, ref, tolerance = 1e-7)
})

test_that("a fixed reference lambda is used as given, 0 giving star-like crowns", {
  f <- hl_fixture()
  set.seed(2)
  got <- hl_call(f$crowns, f$data, nsim = 6L, reference = 0)
  expect_identical(got$lambda_common, 0)
  set.seed(2)
  expect_equal(got$null, hl_ref_null(f$crowns, 0, 6L), tolerance = 1e-7)
  set.seed(2)
  half <- hl_call(f$crowns, f$data, nsim = 6L, reference = 0.5, reml = TRUE)
  expect_identical(half$lambda_common, 0.5)
  expect_equal(half$null_logLik, sum(vapply(seq_along(f$trees), function(i) {
    hl_dense_loglik(0.5, f$trees[[i]], f$data[[i]], TRUE)
  }, 0)), tolerance = 1e-9)
})

test_that("a failed common fit gives NA null values, not an error", {
  f <- hl_fixture()
  flat <- f$data
  flat[[2]] <- rep(1, length(flat[[2]]))  # a constant trait has no likelihood
  got <- hl_call(f$crowns, flat, nsim = 5L)
  expect_identical(got$null, rep(NA_real_, 5))
  expect_true(is.na(got$lambda_common) && is.na(got$null_logLik) && is.na(got$P_heterogeneity))
  expect_identical(got$nsim_successful, 0L)
  expect_identical(got$reference_fit, "ML")
})

test_that("crown elements that are not lists go through as.list", {
  f <- hl_fixture()
  set.seed(6)
  a <- hl_call(f$crowns, f$data, nsim = 3L)
  set.seed(6)
  expect_identical(hl_call(lapply(f$crowns, list2env), f$data, nsim = 3L), a)
})

test_that("bad arguments and data give their messages", {
  f <- hl_fixture()
  N <- min(vapply(f$crowns, hl_boundary, 0))
  short <- f$data
  short[[2]] <- short[[2]][-1]
  missing <- f$data
  missing[[3]][4] <- NA
  no_tips <- f$crowns
  no_tips[[1]]$n_tip <- NULL
  cases <- list(
    list(f$crowns[1], f$data[1], "invalid lambda heterogeneity dimensions"),
    list(f$crowns, f$data[1:2], "invalid lambda heterogeneity dimensions"),
    list(f$crowns, f$data, "invalid lambda heterogeneity dimensions", nsim = 1L),
    list(f$crowns, f$data, "invalid lambda heterogeneity dimensions", observed = Inf),
    list(f$crowns, short, "incompatible lambda crown data"),
    list(f$crowns, missing, "lambda crown data must be finite"),
    list(no_tips, f$data, "compiled_tree must contain n_tip and n_total."),
    list(f$crowns, f$data, "fixed reference lambda is outside the common domain", reference = N + 0.1),
    list(f$crowns, f$data, "fixed reference lambda is outside the common domain", reference = -0.1),
    list(f$crowns, f$data, "fixed reference lambda is outside the common domain", reference = Inf)
  )
  for (case in cases) {
    args <- modifyList(list(observed = 0.2, nsim = 4L, reference = NA_real_), case[-(1:3)])
    expect_error(hl_call(case[[1]], case[[2]], args$observed, args$nsim, reference = args$reference),
                 case[[3]], fixed = TRUE, info = case[[3]])
  }
})
