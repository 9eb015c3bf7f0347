# The ACE fit workspace: results equal the standalone routines whatever
# table strategy the preparation picks, counters, life cycle and messages.

ws_dev <- function(ws, par, stiff = FALSE) tw_call("fast_ace_fit_deviance_cpp", ws, par, stiff)
ws_liks <- function(ws, par, conditional = FALSE, stiff = FALSE) {
  tw_call("fast_ace_fit_liks_cpp", ws, par, conditional, stiff)
}
ws_bytes <- function(ws) tw_call("fast_ace_fit_bytes_cpp", ws)

test_that("every table strategy reproduces the standalone projection path exactly", {
  big <- ace_tree(1500, 8)
  big_shared <- big
  big_shared$edge.length[c(3, 40, 700, 2900)] <- 0.25
  rounded <- ace_tree(60, 5)
  rounded$edge.length <- round(rounded$edge.length, 1) + 0.1
  cases <- list(
    list(name = "plain", tree = ace_tree(50, 1), k = 2L, model = "ARD", par = c(0.4, 1.2), threads = 1L),
    list(name = "shared", tree = rounded, k = 3L, model = "SYM", par = c(0.3, 0.9, 0.5), threads = 1L),
    list(name = "shared ER", tree = rounded, k = 3L, model = "ER", par = 1e308, threads = 1L),
    list(name = "cache", tree = ace_tree(80, 6), k = 3L, model = "ARD", par = (1:6) / 7, threads = 1L),
    list(name = "blocks", tree = big, k = 3L, model = "ARD", par = (1:6) / 9, threads = 2L),
    list(name = "blocks+shared", tree = big_shared, k = 3L, model = "SYM", par = c(0.2, 0.6, 0.4), threads = 2L))
  for (cs in cases) {
    n <- length(cs$tree$tip.label)
    set.seed(n)
    x <- sample(c(seq_len(cs$k), NA), n, TRUE, prob = c(rep(1, cs$k), 0.2))
    pattern <- ace_pattern(cs$k, cs$model)
    ws <- ace_prepare(cs$tree, x, pattern, cs$threads)
    for (par in list(cs$par, cs$par * 3, cs$par)) {
      expect_identical(ws_dev(ws, par), as.numeric(ace_dev(cs$tree, x, pattern, par, TRUE)),
                       info = cs$name)
    }
    ref <- ace_liks(cs$tree, x, pattern, cs$par, projection = TRUE)
    expect_identical(ws_liks(ws, cs$par), ref[c("deviance", "loglik", "lik.anc")], info = cs$name)
    if (cs$threads > 1) {
      one <- ace_prepare(cs$tree, x, pattern, 1L)
      expect_identical(ws_dev(one, cs$par), ws_dev(ws, cs$par), info = cs$name)
    }
  }
})

test_that("block tables exist only with threads and enough unique edges", {
  skip_if(parallel::detectCores() < 2, "one core")
  tree <- ace_tree(1500, 8)
  x <- rep(1:3, 500)
  pattern <- ace_pattern(3, "SYM")
  # 2998 unique edges: one block of 2998 columns plus two scratch columns.
  expect_equal(ws_bytes(ace_prepare(tree, x, pattern, 2L)) - ws_bytes(ace_prepare(tree, x, pattern, 1L)),
               16 * (3 * 2998 + 2 * 3))
  expect_equal(ws_bytes(ace_prepare(tree, x, pattern, 0L)), ws_bytes(ace_prepare(tree, x, pattern, 2L)))
  small <- ace_tree(1000, 8)
  expect_equal(ws_bytes(ace_prepare(small, x[1:1000], pattern, 2L)),
               ws_bytes(ace_prepare(small, x[1:1000], pattern, 1L)))
})

test_that("the exponent cache reuses eigenvalues and holds at most 24 of them", {
  tree <- ace_tree(80, 6)
  E <- 158
  x <- rep(1:3, length.out = 80)
  ws <- ace_prepare(tree, x, ace_pattern(3, "ARD"))
  rates <- function(i) c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6) * (1 + i / 10)
  ws_dev(ws, rates(0))
  b1 <- ws_bytes(ws)
  ws_dev(ws, rates(0))
  expect_equal(ws_bytes(ws), b1)  # all three eigenvalues found
  for (i in 1:30) ws_dev(ws, rates(i))
  full <- ws_bytes(ws)
  for (i in 31:40) ws_dev(ws, rates(i))
  expect_equal(ws_bytes(ws), full)  # evicting, not growing
  expect_gte(full - b1, 16 * E * 21)
  # Repeated lengths disable the cache: growth stops after the first run.
  tree$edge.length[2] <- tree$edge.length[1]
  ws <- ace_prepare(tree, x, ace_pattern(3, "ARD"))
  ws_dev(ws, rates(0))
  b1 <- ws_bytes(ws)
  for (i in 1:5) ws_dev(ws, rates(i))
  expect_equal(ws_bytes(ws), b1)
})

test_that("recovery counters accumulate in the workspace and reset on update", {
  tree <- ace_tree(7, 11)
  x <- c(1L, 2L, 3L, 3L, NA, 2L, 1L)
  chain <- ace_chain_pattern()
  ws <- ace_prepare(tree, x, chain)
  ws_dev(ws, 0.6)
  liks <- ws_liks(ws, 0.6)
  expect_named(liks, c("deviance", "loglik", "lik.anc"))
  expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(2, 0))
  ws_er <- ace_prepare(tree, x, ace_pattern(3, "ER"))
  ws_dev(ws_er, 1e308)
  ws_dev(ws_er, 1e308)
  expect_identical(tw_call("fast_ace_fit_recoveries_cpp", ws_er), 2)
  expect_identical(ws_dev(ws_er, -1), 1e50)  # bad rates count nothing
  expect_identical(tw_call("fast_ace_fit_recoveries_cpp", ws_er), 2)
  fx <- ace_repair_fixture
  ws_fx <- ace_prepare(fx, fx$x, fx$pattern)
  ws_liks(ws_fx, fx$par)
  expect_identical(tw_call("fast_ace_fit_stability_cpp", ws_fx),
                   c(0, ace_liks(fx, fx$x, fx$pattern, fx$par, projection = TRUE)$probability_recoveries))

  # A rejected update changes nothing; an accepted one resets the counters.
  before <- ws_dev(ws, 0.6)
  expect_error(tw_call("fast_ace_fit_update_cpp", ws, c(x[-7], 0L)),
               "tip_state values must be 1-based state indices.", fixed = TRUE)
  expect_error(tw_call("fast_ace_fit_update_cpp", ws, x[-1]),
               "ACE state count does not match the prepared tree.", fixed = TRUE)
  expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(3, 0))
  expect_identical(ws_dev(ws, 0.6), before)
  y <- c(3L, 3L, 1L, NA, 2L, 2L, 1L)
  tw_call("fast_ace_fit_update_cpp", ws, y)
  expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(0, 0))
  expect_identical(ws_dev(ws, 0.6), as.numeric(ace_dev(tree, y, chain, 0.6, TRUE)))
  tw_call("fast_ace_fit_update_cpp", ws_er, y)
  expect_identical(tw_call("fast_ace_fit_recoveries_cpp", ws_er), 0)
})

test_that("the stiffness check sends widely spread exit rates to the stable path", {
  tree <- ace_tree(20, 3)
  x <- rep(1:2, 10)
  ard <- ace_pattern(2, "ARD")
  for (cs in list(list(slow = 1e-9, stable = 1), list(slow = 1e-7, stable = 0))) {
    ws <- ace_prepare(tree, x, ard)
    par <- c(cs$slow, 1)  # exit rate of state 2 is 1, of state 1 is `slow`
    dev <- ws_dev(ws, par, TRUE)
    expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(cs$stable, 0))
    expect_equal(dev, as.numeric(ace_dev(tree, x, ard, par)), tolerance = 1e-9)
    ws_dev(ws, par, FALSE)
    expect_identical(tw_call("fast_ace_fit_stability_cpp", ws), c(cs$stable, 0))
  }
})

test_that("handles: release, double release, collection, serialisation and messages", {
  tree <- ace_tree(10, 1)
  x <- rep(1:2, 5)
  er <- ace_pattern(2, "ER")
  ws <- ace_prepare(tree, x, er)
  expect_gt(ws_bytes(ws), 0)
  copy <- unserialize(serialize(ws, NULL))
  expect_identical(ws_bytes(copy), 0)
  expect_null(tw_call("fast_ace_fit_release_cpp", ws))
  expect_null(tw_call("fast_ace_fit_release_cpp", ws))
  expect_identical(ws_bytes(ws), 0)
  released <- "ACE fit workspace has been released."
  for (h in list(ws, copy)) {
    expect_error(ws_dev(h, 1), released, fixed = TRUE)
    expect_error(ws_liks(h, 1), released, fixed = TRUE)
    expect_error(tw_call("fast_ace_fit_update_cpp", h, x), released, fixed = TRUE)
    expect_error(tw_call("fast_ace_fit_recoveries_cpp", h), released, fixed = TRUE)
    expect_error(tw_call("fast_ace_fit_stability_cpp", h), released, fixed = TRUE)
  }
  for (routine in c("fast_ace_fit_recoveries_cpp", "fast_ace_fit_bytes_cpp", "fast_ace_fit_release_cpp")) {
    expect_error(tw_call(routine, list(1)), "Expecting an external pointer: [type=list].", fixed = TRUE)
  }
  expect_error(ws_dev(1, 1), "Expecting an external pointer: [type=double].", fixed = TRUE)
  # Handles dropped without release are collected.
  for (i in 1:20) ace_prepare(tree, x, er)
  expect_silent(gc())

  expect_error(ace_prepare(tree, x, er, -1L),
               "n_threads must be non-negative (0 selects automatic threads).", fixed = TRUE)
  # No shape checks at preparation; the engine reports them at every run.
  bad <- tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length[-1], x, er, 1L)
  expect_error(ws_dev(bad, 1), "edge_length must have one value per edge.", fixed = TRUE)
  expect_error(ws_dev(bad, 1), "edge_length must have one value per edge.", fixed = TRUE)
  ws <- ace_prepare(tree, x, er)
  expect_identical(ws_dev(ws, NaN), 1e50)
  expect_error(ws_liks(ws, -2), "par must be finite and non-negative.", fixed = TRUE)
  expect_identical(ws_dev(ace_prepare(ace_cherry(c(1, 1)), 1:2, er), 0), 1e50)
  expect_error(ws_liks(ace_prepare(ace_cherry(c(1, 1)), 1:2, er), 0),
               "ancestral likelihood calculation failed.", fixed = TRUE)
})

test_that("the pruning pass on two threads fails and refuses trees exactly as on one", {
  skip_if(parallel::detectCores() < 2, "one core")
  tree <- ace_tree(1500, 8)
  set.seed(3)
  x <- sample(c(1:3, NA), 1500, TRUE)
  sym <- ace_pattern(3, "SYM")
  one <- ace_prepare(tree, x, sym, 1L)
  two <- ace_prepare(tree, x, sym, 2L)
  # A zero generator leaves sibling tips in different states impossible
  # somewhere in a worker's subtree: no likelihood on either thread count.
  expect_identical(ws_dev(two, c(0, 0, 0)), 1e50)
  expect_identical(ws_dev(one, c(0, 0, 0)), 1e50)
  expect_identical(ws_dev(two, c(0.2, 0.5, 0.1)), ws_dev(one, c(0.2, 0.5, 0.1)))
  # Malformed pair lists are pruned on the calling thread, which reports the
  # first bad pair as the one-thread pass does.
  late <- tree
  late$edge[2900, 2] <- 5000L
  expect_error(ws_dev(ace_prepare(late, x, sym, 2L), c(0.2, 0.5, 0.1)),
               "edge contains node numbers outside the expected range.", fixed = TRUE)
  swapped <- tree
  swapped$edge[c(1, 2, 2997, 2998), ] <- swapped$edge[c(2997, 2998, 1, 2), ]
  swapped$edge.length[c(1, 2, 2997, 2998)] <- swapped$edge.length[c(2997, 2998, 1, 2)]
  expect_identical(ws_dev(ace_prepare(swapped, x, sym, 2L), c(0.2, 0.5, 0.1)),
                   ws_dev(ace_prepare(swapped, x, sym, 1L), c(0.2, 0.5, 0.1)))
})
