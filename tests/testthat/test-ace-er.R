# The equal-rates deviance and reference fit on the fit workspace.

er_dev <- function(ws, rate) tw_call("fast_ace_er_deviance_cpp", ws, rate)
er_fit <- function(ws) tw_call("fast_ace_er_reference_cpp", ws)

test_that("the closed-form deviance equals the eigen path, with its limits", {
  rounded <- ace_tree(30, 2)
  rounded$edge.length <- round(rounded$edge.length, 1) + 0.1  # shared (d, f) columns
  for (tree in list(ace_tree(30, 1), rounded)) {
    for (k in 2:4) {
      set.seed(k)
      x <- sample(c(seq_len(k), NA), 30, TRUE)
      er <- ace_pattern(k, "ER")
      ws <- ace_prepare(tree, x, er)
      for (rate in c(1e-3, 0.2, 1.7, 25)) {
        expect_equal(er_dev(ws, rate), as.numeric(ace_dev(tree, x, er, rate)), tolerance = 1e-11,
                     info = paste(k, rate))
      }
      known <- sum(!is.na(x))
      expect_equal(er_dev(ws, Inf), -2 * (1 - known) * log(k), tolerance = 1e-12)
      expect_identical(er_dev(ws, 0), Inf)  # different known tips cannot arise without change
      expect_identical(er_dev(ws, NaN), Inf)
      expect_identical(er_dev(ws, -1), Inf)
      # The engine's later runs are unaffected by the shared scratch.
      expect_identical(tw_call("fast_ace_fit_deviance_cpp", ws, 0.2, FALSE),
                       as.numeric(ace_dev(tree, x, er, 0.2, TRUE)))
    }
  }
})

test_that("the reference fit finds the minimum of a fine scan of the deviance", {
  for (seed in 1:3) {
    tree <- ace_tree(60, seed)
    set.seed(seed)
    k <- 2L + seed %% 2L
    # States with some signal, so the optimum is interior.
    x <- as.integer(cut(ape::node.depth.edgelength(tree)[1:60] + rnorm(60, sd = 0.3), k))
    ws <- ace_prepare(tree, x, ace_pattern(k, "ER"))
    fit <- er_fit(ws)
    expect_named(fit, c("rates", "loglik", "convergence", "diagnostics"))
    expect_named(fit$diagnostics, c("method", "endpoint", "independence_deviance_gap",
                                    "uniform_root_loglik", "objective_evaluations", "grid_points"))
    expect_identical(fit$diagnostics$method, "ER log-grid + Brent (analytic transitions)")
    expect_identical(fit$diagnostics$endpoint, "interior")
    expect_identical(fit$convergence, 0L)
    scan <- exp(seq(log(1e-4), log(1e3), length.out = 3000))
    devs <- vapply(scan, function(r) er_dev(ws, r), 0)
    best <- which.min(devs)
    expect_lte(-2 * fit$loglik, min(devs) + 1e-9)
    fine <- optimize(function(l) er_dev(ws, exp(l)), log(scan[best + c(-1, 1)]), tol = 1e-12)
    expect_equal(fit$rates, exp(fine$minimum), tolerance = 1e-5)  # both are optimiser output
    expect_equal(-2 * fit$loglik, er_dev(ws, fit$rates))
    expect_equal(fit$diagnostics$independence_deviance_gap, er_dev(ws, Inf) + 2 * fit$loglik)
    expect_equal(fit$diagnostics$uniform_root_loglik, fit$loglik - log(k))
    expect_gte(fit$diagnostics$objective_evaluations, fit$diagnostics$grid_points + 2L)
    expect_type(fit$diagnostics$objective_evaluations, "integer")
  }
})

test_that("endpoints: no change needed, and tips best treated as independent", {
  tree <- ace_tree(12, 4)
  ws <- ace_prepare(tree, rep(2L, 12), ace_pattern(3, "ER"))
  fit <- er_fit(ws)
  expect_identical(fit$rates, 0)
  expect_identical(fit$loglik, 0)
  expect_identical(fit$diagnostics$endpoint, "zero")
  expect_equal(fit$diagnostics$uniform_root_loglik, -log(3))
  expect_equal(fit$diagnostics$independence_deviance_gap, er_dev(ws, Inf))

  ws <- ace_prepare(ace_cherry(c(1, 1)), 1:2, ace_pattern(2, "ER"))
  fit <- er_fit(ws)
  expect_identical(fit$rates, Inf)
  expect_identical(fit$diagnostics$endpoint, "independent")
  expect_equal(fit$loglik, log(0.5))
  expect_identical(fit$diagnostics$grid_points, 59L)
  expect_identical(fit$diagnostics$independence_deviance_gap, 0)
  # The fit leaves the recovery counters alone.
  expect_identical(tw_call("fast_ace_fit_recoveries_cpp", ws), 0)
  expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(0, 0))
})

test_that("validation messages, first offending edge row deciding", {
  tree <- ace_tree(6, 3)
  x <- c(1L, 2L, 1L, 2L, 2L, 1L)
  er <- ace_pattern(2, "ER")
  zero_first <- tree
  zero_first$edge.length[1] <- -1
  zero_first$edge[2, 1] <- 1L
  edge_first <- tree
  edge_first$edge[2, 1] <- edge_first$edge[3, 1]
  edge_first$edge.length[3] <- -1
  cases <- list(
    list(tree, x, ace_pattern(2, "ARD"), "ER reference fitting requires one common off-diagonal rate"),
    list(tree, replace(x, 3, 0L), er, "tip_state values must be 1-based state indices"),
    list(tree, x, matrix(0L, 1, 1), "invalid prepared ER tree"),
    list(list(edge = tree$edge, edge.length = tree$edge.length[-1]), x, er, "invalid prepared ER tree"),
    list(ace_cherry(c(1, Inf)), 1:2, er, "ER reference fitting requires finite branch lengths of at least 0"),
    list(zero_first, x, er, "ER reference fitting requires finite branch lengths of at least 0"),
    list(ace_cherry(c(0, 0)), 1:2, er, "ER reference fitting requires a positive branch length"),
    list(edge_first, x, er, "invalid prepared ER edges"))
  for (cs in cases) {
    ws <- ace_prepare(cs[[1]], cs[[2]], cs[[3]])
    expect_error(er_dev(ws, 1), cs[[4]], fixed = TRUE)
    expect_error(er_fit(ws), cs[[4]], fixed = TRUE)
  }
  ws <- ace_prepare(tree, x, er)
  tw_call("fast_ace_fit_release_cpp", ws)
  expect_error(er_fit(ws), "ACE fit workspace has been released.", fixed = TRUE)
  expect_error(er_dev(list(), 1), "Expecting an external pointer: [type=list].", fixed = TRUE)
})

test_that("the starts' rate scale is the equal-rates fit on the workspace of any pattern", {
  tree <- ace_tree(40, 5)
  rounded <- tree
  rounded$edge.length <- round(tree$edge.length, 1) + 0.1  # shared (d, f) columns
  set.seed(6)
  signal <- as.integer(cut(ape::node.depth.edgelength(tree)[1:40] + rnorm(40, sd = 0.3), 3))
  cases <- list(
    list(tree = tree, x = signal, expect = "er"),
    list(tree = rounded, x = signal, expect = "er"),
    # One state everywhere: the estimate is 0, the scale one change over the tree.
    list(tree = tree, x = rep(c(1L, NA), 20), expect = "total"),
    # Sister tips always differ: the estimate is infinite, the scale one change
    # per shortest edge.
    list(tree = ace_tree(2, 1), x = c(1L, 2L), expect = "shortest"))
  for (cs in cases) {
    k <- 3L
    er <- tw_call("fast_ace_er_reference_cpp", ace_prepare(cs$tree, cs$x, ace_pattern(k, "ER")))$rates
    want <- switch(cs$expect, er = er, total = 1 / sum(cs$tree$edge.length),
                   shortest = 1 / min(cs$tree$edge.length))
    if (cs$expect != "er") expect_identical(er, if (cs$expect == "total") 0 else Inf)
    for (model in c("SYM", "ARD")) {
      ws <- ace_prepare(cs$tree, cs$x, ace_pattern(k, model))
      par <- seq_len(max(ace_pattern(k, model))) / 7
      before <- tw_call("fast_ace_fit_gradient_cpp", ws, par, rep(1, k))
      expect_identical(tw_call("fast_ace_fit_rate_scale_cpp", ws), want)
      # The workspace's own fit is unaffected.
      expect_identical(tw_call("fast_ace_fit_gradient_cpp", ws, par, rep(1, k)), before)
      expect_identical(tw_call("fast_ace_fit_deviance_cpp", ws, par, FALSE),
                       tw_call("fast_ace_fit_deviance_cpp", ace_prepare(cs$tree, cs$x, ace_pattern(k, model)),
                               par, FALSE))
    }
  }
})
