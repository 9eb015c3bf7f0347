# What the clade scan's delta path promises: crowns read the same whatever
# their numbering, and per-clade batches equal to per-trait delta fits.

test_that("a delta scan ignores the crown's edge-row order and internal numbering", {
  tree <- example_tree()
  n <- length(tree$tip.label)
  traits <- example_traits()[tree$tip.label, ]
  set.seed(4)
  shuffled <- tree
  rows <- sample(nrow(tree$edge))
  shuffled$edge <- tree$edge[rows, ]
  shuffled$edge.length <- tree$edge.length[rows]
  # Renumber the internal nodes by a random permutation of their ids.
  inner <- seq_len(tree$Nnode) + n
  relabel <- c(seq_len(n), sample(inner))
  shuffled$edge[] <- relabel[shuffled$edge]
  data <- cbind(traits$diet_state, traits$habitat_binary)
  control <- delta_control(sim = 200, burn = 20, thin = 2)
  scan <- function(crown) {
    set.seed(9)
    het_scan(list(trees = list(crown), tips = list(seq_len(n))), data, "Delta", delta_control = control)
  }
  ref <- scan(tree)
  expect_identical(ref$status, c("ok", "ok"))
  expect_identical(scan(shuffled), ref)
  # A crown that cannot be read meets the scan's own checks, as for K.
  short <- tree
  short$edge.length <- short$edge.length[-1]
  for (method in c("K", "Delta")) {
    expect_error(het_scan(list(trees = list(short), tips = list(seq_len(n))), data, method,
                          delta_control = control),
                 "inconsistent crown edges/lengths", fixed = TRUE)
  }
})

test_that("a delta batch over two groups equals per-trait phylo_delta under one seed", {
  tree <- example_tree()
  traits <- example_traits()[tree$tip.label, ]
  set.seed(11)
  other <- sample(1:2, length(tree$tip.label), replace = TRUE)
  keep <- tree$tip.label[-(1:6)]
  pruned <- ape::keep.tip(tree, keep)
  control <- delta_control(sim = 600, burn = 50, thin = 5)
  trees <- list(tree, pruned)
  matrices <- list(cbind(traits$diet_state),
                   cbind(traits[keep, "habitat_binary"], other[-(1:6)]))
  set.seed(21)
  batch <- tarnwick:::.heterogeneity_delta_batch(trees, matrices, list(2L, c(0L, 3L)),
                                                  control, 5L, NULL)
  # The scan has no shuffle test, so neither have the direct fits.
  set.seed(21)
  direct <- list(
    phylo_delta(tree, named(traits$diet_state, tree), control = control, nsim = 0),
    phylo_delta(pruned, stats::setNames(traits[keep, "habitat_binary"], keep), control = control,
                nsim = 0),
    phylo_delta(pruned, stats::setNames(other[-(1:6)], keep), control = control, nsim = 0))
  expect_identical(batch$estimate[c(3, 1, 4)], vapply(direct, `[[`, 0, "delta"))
  expect_identical(batch$status, c("ok", NA, "ok", "ok", NA))
  expect_identical(batch$message[c(1, 3, 4)], rep(NA_character_, 3))
  expect_null(batch$details[[2]])
  expect_identical(names(batch$details[[3]])[1:8],
                   c("MCMC_warning", "optimizer_warning", "numerical_recovery",
                     "entropy_recovery", "other_warning", "calculation_failed",
                     "optimizer_retry", "optimizer_recovered"))
  expect_identical(batch$details[[3]]$MCMC_warning, !is.na(direct[[1]]$warning))
  expect_null(batch$contexts)
  expect_false(batch$details[[3]]$calculation_failed)
})

test_that("a delta batch reports single-state and failed fits and keeps contexts", {
  tree <- example_tree()
  n <- length(tree$tip.label)
  traits <- example_traits()[tree$tip.label, ]
  zero_tree <- tree
  zero_tree$edge.length[1] <- -1  # the Mk engine cannot evaluate a negative length
  control <- delta_control(sim = 200, burn = 20, thin = 2, model = "ARD")
  set.seed(2)
  out <- tarnwick:::.heterogeneity_delta_batch(
    list(tree, zero_tree), list(cbind(rep(1, n), traits$diet_state), cbind(traits$diet_state)),
    list(c(0L, 1L), 2L), control, 3L, list(seq_len(n), seq_len(n)))
  expect_identical(out$status[1], "undefined")
  expect_identical(out$message[1], "delta is undefined for a single-state character")
  expect_true(out$details[[1]]$single_state)
  expect_identical(out$status[2], "ok")
  expect_identical(out$status[3], "calculation_failed")
  expect_true(is.na(out$estimate[3]) && out$details[[3]]$calculation_failed)
  expect_identical(out$contexts[[2]]$rows, seq_len(n))
  expect_identical(out$contexts[[2]]$levels, c("1", "2", "3"))
  expect_length(out$contexts[[2]]$rates, 6L)
})
