test_that("thresholds cut every column at its stats::quantile type-7 value", {
  set.seed(11)
  values <- cbind(rnorm(25), round(runif(25) * 4), c(rep(2, 24), 5), seq(-1, 1, length.out = 25))
  for (p in c(0, 0.1, 0.25, 0.5, 0.73, 0.96, 1)) {
    expected <- apply(values, 2, function(v) {
      as.integer(stats::quantile(v, p, type = 7, names = FALSE) > v)
    })
    got <- tw_call("brownian_threshold_cpp", values, p)
    expect_identical(got, expected, info = paste("prop_state1 =", p))
  }
  # The extremes: nothing below the minimum; everything below the maximum.
  expect_true(all(tw_call("brownian_threshold_cpp", values, 0) == 0L))
  top <- tw_call("brownian_threshold_cpp", values, 1)
  expect_identical(top == 0L, sweep(values, 2, apply(values, 2, max), "=="))
})

test_that("empty matrices stay empty and NaN values order after every number", {
  expect_identical(dim(tw_call("brownian_threshold_cpp", matrix(0, 0, 3), 0.5)), c(0L, 3L))
  expect_identical(dim(tw_call("brownian_threshold_cpp", matrix(0, 4, 0), 0.5)), c(4L, 0L))
  # Sorted as 1, 3, NaN: the median cut is 3, and a NaN value is never below it.
  with_nan <- cbind(c(3, NaN, 1), c(NaN, 2, NaN))
  expect_identical(tw_call("brownian_threshold_cpp", with_nan, 0.5), cbind(c(0L, 0L, 1L), 0L))
})

test_that("a share of state 1 outside [0, 1] is rejected", {
  for (p in c(-0.01, 1.01, NaN, NA)) {
    expect_error(tw_call("brownian_threshold_cpp", matrix(1:4 + 0, 2), p),
                 "prop_state1 must be in [0, 1].", fixed = TRUE)
  }
})

test_that("tree simulations draw their normals in the documented order", {
  tree <- d_tree(23, 8)
  for (p in c(0.3, 0.5)) {
    set.seed(99)
    got <- tw_call("brownian_tree_threshold_cpp", tree$edge, tree$edge.length, 23L, 4L, p)
    after <- .Random.seed
    set.seed(99)
    expected <- replicate(4, d_ref_brownian_states(tree, p))
    expect_identical(got, expected)
    expect_identical(after, .Random.seed)
  }
})

test_that("simulations reach only the root's subtree and honour zero lengths", {
  # Node 5 is the root (first parentless internal id); tip 3 hangs below the
  # unattached node 6, so it keeps the value 0 and draws nothing.
  edge <- matrix(c(5L, 1L, 5L, 2L, 6L, 3L, 6L, 4L), ncol = 2, byrow = TRUE)
  set.seed(5)
  got <- tw_call("brownian_tree_threshold_cpp", edge, c(1, 0, 1, 1), 4L, 1L, 0.5)
  after <- .Random.seed
  set.seed(5)
  z <- rnorm(2)
  expect_identical(after, .Random.seed)
  tips <- c(z[1], 0, 0, 0)
  expect_identical(got[, 1], as.integer(stats::quantile(tips, 0.5, type = 7) > tips))
})

test_that("bad input to the tree simulation is rejected with its message", {
  tree <- d_tree(5, 9)
  e <- tree$edge
  l <- tree$edge.length
  zero_id <- e; zero_id[2, 2] <- 0L
  neg <- l; neg[3] <- -1
  two_parents <- rbind(e, c(6L, 1L))
  cases <- list(
    list(cbind(e, 1L), l, 5L, 2L, 0.5, "edge must be a two-column matrix matching edge_length."),
    list(e, l[-1], 5L, 2L, 0.5, "edge must be a two-column matrix matching edge_length."),
    list(e, l, 0L, 2L, 0.5, "n_tip and nsim must be positive."),
    list(e, l, 5L, 0L, 0.5, "n_tip and nsim must be positive."),
    list(e, l, 5L, 2L, 1.5, "prop_state1 must be in [0, 1]."),
    list(e, neg, 5L, 2L, 0.5, "edge_length must be finite and non-negative."),
    list(e, replace(l, 1, Inf), 5L, 2L, 0.5, "edge_length must be finite and non-negative."),
    list(zero_id, l, 5L, 2L, 0.5, "edge contains node numbers outside the expected range."),
    list(e, l, 9L, 2L, 0.5, "Could not identify the root node."),
    list(two_parents, c(l, 1), 5L, 2L, 0.5, "edge contains a node with more than one parent."),
    list(as.vector(e), l, 5L, 2L, 0.5, "edge must be a matrix.")
  )
  for (case in cases) {
    expect_error(do.call(tw_call, c("brownian_tree_threshold_cpp", case[1:5])),
                 case[[6]], fixed = TRUE)
  }
})
