# Mk pruning likelihood and marginal ancestral states of the standalone
# routines, against ape, brute-force enumeration and closed forms.

test_that("deviances equal -2 x ape's log-likelihood at ape's fitted rates", {
  skip_if_not_installed("ape")
  cases <- expand.grid(model = c("ER", "SYM", "ARD"), k = 2:3, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    tree <- ace_tree(40, 100 + i)
    set.seed(i)
    x <- sample(seq_len(cases$k[i]), 40, TRUE)
    fit <- suppressWarnings(ape::ace(x, tree, type = "discrete", model = cases$model[i]))
    for (projection in c(FALSE, TRUE)) {
      dev <- ace_dev(tree, x, fit$index.matrix, fit$rates, projection)
      expect_equal(as.numeric(dev), -2 * fit$loglik, tolerance = 1e-10,
                   info = paste(cases$model[i], cases$k[i], projection))
      expect_null(attributes(dev))
    }
    if (cases$model[i] == "ER") {
      liks <- ace_liks(tree, x, fit$index.matrix, fit$rates)
      expect_equal(liks$lik.anc, unname(fit$lik.anc), tolerance = 1e-9)
    }
  }
})

test_that("marginal probabilities equal brute-force enumeration (ER and ARD, unknown tips)", {
  cases <- list(
    list(k = 2L, model = "ER", par = 0.7, x = c(1L, 2L, NA, 2L, 1L, 1L)),
    list(k = 3L, model = "ER", par = 1.3, x = c(1L, 3L, 2L, NA, 1L, 3L)),
    list(k = 2L, model = "ARD", par = c(0.4, 1.9), x = c(2L, 2L, 1L, 2L, NA, 1L)),
    list(k = 3L, model = "ARD", par = c(0.3, 0.8, 1.1, 0.2, 0.5, 0.9), x = c(1L, 3L, 2L, NA, 1L, 3L)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    tree <- ace_tree(6, i)
    pattern <- ace_pattern(cs$k, cs$model)
    ref <- ace_brute(tree, cs$x, ace_generator(pattern, cs$par))
    for (projection in c(FALSE, TRUE)) {
      liks <- ace_liks(tree, cs$x, pattern, cs$par, projection = projection)
      expect_named(liks, c("deviance", "loglik", "lik.anc"))
      expect_equal(liks$loglik, ref$loglik, tolerance = 1e-10, info = i)
      expect_equal(liks$deviance, -2 * liks$loglik)
      expect_equal(liks$lik.anc, ref$marginal, tolerance = 1e-10, info = i)
      cond <- ace_liks(tree, cs$x, pattern, cs$par, conditional = TRUE, projection = projection)
      expect_equal(rowSums(cond$lik.anc), rep(1, 5), tolerance = 1e-12)
      root <- cond$lik.anc[1, ]  # node n + 1 is the root in ape's numbering
      expect_equal(root / sum(root), liks$lik.anc[1, ], tolerance = 1e-12)
    }
  }
})

test_that("closed forms: a cherry, a zero-length edge, unknown tips, rate zero", {
  q <- 0.8
  t <- 0.45
  er2 <- ace_pattern(2, "ER")
  cherry <- ace_cherry(c(t, t))
  p <- (1 + exp(-2 * q * t)) / 2
  expect_equal(as.numeric(ace_dev(cherry, c(1L, 2L), er2, q)), -2 * log(2 * p * (1 - p)),
               tolerance = 1e-13)
  # A zero-length edge is the identity: the sum is P(t)[1, 2] alone.
  zero <- ace_cherry(c(0, t))
  expect_equal(as.numeric(ace_dev(zero, c(1L, 2L), er2, q, TRUE)),
               -2 * log((1 - exp(-2 * q * t)) / 2), tolerance = 1e-13)
  # All tips unknown: the likelihood is k (root states weighted 1 each).
  tree <- ace_tree(9, 4)
  expect_equal(as.numeric(ace_dev(tree, rep(NA_integer_, 9), ace_pattern(3, "ARD"), 1:6 / 4)),
               -2 * log(3), tolerance = 1e-12)
  # No change possible and two different tips: the rescaling sum is 0.
  expect_identical(ace_dev(cherry, c(1L, 2L), er2, 0), 1e50)
  expect_error(ace_liks(cherry, c(1L, 2L), er2, 0), "ancestral likelihood calculation failed.",
               fixed = TRUE)
  # An NA or 0 off the diagonal is an impossible transition, like a rate of 0.
  pat <- ace_pattern(3, "ARD")
  holes <- pat
  holes[1, 2] <- NA
  holes[3, 1] <- 0L
  par <- c(0.5, 0, 0.7, 0.2, 0.9, 0.4)
  par[pat[1, 2]] <- 0
  par[pat[3, 1]] <- 0
  expect_equal(ace_dev(tree, c(1:3, 1:3, 1:3), holes, c(0.5, 0.1, 0.7, 0.2, 0.9, 0.4)),
               ace_dev(tree, c(1:3, 1:3, 1:3), pat, par), tolerance = 1e-12)
})

test_that("the recovery ladder: defective generators, equal-rates fallback, repairs and reruns", {
  tree <- ace_tree(7, 11)
  x <- c(1L, 2L, 3L, 3L, NA, 2L, 1L)
  chain <- ace_chain_pattern()
  dev <- ace_dev(tree, x, chain, 0.6)
  expect_identical(attr(dev, "stable_recoveries"), 1)
  expect_null(attr(dev, "er_recoveries"))
  ref <- ace_brute(tree, x, ace_generator(chain, 0.6))
  expect_equal(as.numeric(dev), -2 * ref$loglik, tolerance = 1e-10)
  liks <- ace_liks(tree, x, chain, 0.6)
  expect_identical(liks$stable_recoveries, 1)
  expect_equal(liks$lik.anc, ref$marginal, tolerance = 1e-10)

  # An equal-rates model whose generator overflows falls back to the closed
  # form; at an infinite rate every tip is independent of the tree.
  dev <- ace_dev(tree, x, ace_pattern(3, "ER"), 1e308)
  expect_identical(attr(dev, "er_recoveries"), 1)
  expect_equal(as.numeric(dev), -2 * (1 - sum(!is.na(x))) * log(3), tolerance = 1e-12)
  # The same overflow with two parameters cannot use the closed form.
  sym <- ace_pattern(3, "SYM")
  expect_identical(attr(ace_dev(tree, x, sym, c(1e308, 1e308, 1e308)), "stable_recoveries"), 1)

  fx <- ace_repair_fixture
  liks <- ace_liks(fx, fx$x, fx$pattern, fx$par)
  expect_gt(liks$probability_recoveries, 0)
  expect_null(liks$stable_recoveries)
  ref <- ace_brute(list(edge = fx$edge, edge.length = fx$edge.length, Nnode = 7L), fx$x,
                   ace_generator(fx$pattern, fx$par))
  expect_true(all(liks$lik.anc >= 0 & liks$lik.anc <= 1))
  expect_equal(liks$lik.anc, ref$marginal, tolerance = 1e-12)

  fx <- ace_rerun_fixture
  expect_null(attributes(ace_dev(fx, fx$x, fx$pattern, fx$par)))  # the pruning pass is fine
  liks <- ace_liks(fx, fx$x, fx$pattern, fx$par)
  expect_identical(liks$stable_recoveries, 1)
  ref <- ace_brute(list(edge = fx$edge, edge.length = fx$edge.length, Nnode = 7L), fx$x,
                   ace_generator(fx$pattern, fx$par))
  expect_equal(liks$lik.anc, ref$marginal, tolerance = 1e-12)
  expect_equal(liks$loglik, ref$loglik, tolerance = 1e-10)
})

test_that("bad rates give 1e50 from the deviance and an error from the likelihoods", {
  tree <- ace_tree(5, 2)
  x <- c(1L, 2L, 1L, 2L, 2L)
  er <- ace_pattern(2, "ER")
  for (par in list(-1, NaN, Inf, NA_real_)) {
    expect_identical(ace_dev(tree, x, er, par), 1e50)
    expect_error(ace_liks(tree, x, er, par), "par must be finite and non-negative.", fixed = TRUE)
  }
})

test_that("shape, index and state errors carry their exact messages", {
  tree <- ace_tree(5, 2)
  x <- c(1L, 2L, 1L, 2L, 2L)
  er <- ace_pattern(2, "ER")
  bad_edge <- tree$edge
  bad_edge[8, 2] <- 10L
  bad_parent <- tree$edge
  bad_parent[1, 1] <- 3L
  cases <- list(
    list(tree$edge[-1, ], tree$edge.length, x, er, 1, "edge must be a postorder binary-tree edge matrix."),
    list(cbind(tree$edge, 1L), tree$edge.length, x, er, 1, "edge must be a postorder binary-tree edge matrix."),
    list(tree$edge, tree$edge.length[-1], x, er, 1, "edge_length must have one value per edge."),
    list(tree$edge, tree$edge.length, x, matrix(0L, 2, 3), 1, "rate_index must be square."),
    list(tree$edge, tree$edge.length, c(x[-1], 3L), er, 1, "tip_state values must be 1-based state indices."),
    list(tree$edge, tree$edge.length, c(x[-1], 0L), er, 1, "tip_state values must be 1-based state indices."),
    list(tree$edge, tree$edge.length, x, er * 2L, 1, "rate_index refers to a missing parameter."),
    list(tree$edge, tree$edge.length, x, er, numeric(0), "rate_index refers to a missing parameter."),
    list(bad_edge, tree$edge.length, x, er, 1, "edge contains node numbers outside the expected range."),
    list(bad_parent, tree$edge.length, x, er, 1, "edge contains node numbers outside the expected range."))
  for (cs in cases) {
    expect_error(tw_call("fast_ace_discrete_deviance_cpp", cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]], FALSE),
                 cs[[6]], fixed = TRUE)
    expect_error(tw_call("fast_ace_discrete_liks_cpp", cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]], FALSE, TRUE),
                 cs[[6]], fixed = TRUE)
  }
  # A one-tip tree has no pairs and deviance 0.
  expect_identical(tw_call("fast_ace_discrete_deviance_cpp", matrix(0L, 0, 2), numeric(0), 1L, er, 1, FALSE), 0)
})
