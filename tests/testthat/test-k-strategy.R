test_that("the strategy selector follows its gates, ladder and caps", {
  # n_tip, n_traits, nsim, budget_mb, trait_chunk, n_total, n_threads, then the
  # expected fuse, block, rule_block, chunk, capped to nsim, capped flags and
  # workspace in bytes.
  cases <- list(
    list(args = list(100L, 1L, 1000L, 64, 0L, 0L, 1L),
         fuse = TRUE, block = 32L, rule_block = 64L, chunk = 1L, nsim_cap = FALSE, ws = 102656),
    list(args = list(100L, 3L, 1000L, 64, 0L, 0L, 1L),
         fuse = TRUE, block = 4L, rule_block = 64L, chunk = 3L, nsim_cap = FALSE, ws = 38496),
    list(args = list(100L, 11L, 1000L, 64, 0L, 0L, 1L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 11L, nsim_cap = FALSE, ws = 8 * 11 * 401),
    list(args = list(100L, 1L, 1L, 64, 0L, 0L, 1L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 401),
    list(args = list(100L, 1L, 2L, 64, 0L, 0L, 1L),
         fuse = TRUE, block = 2L, rule_block = 64L, chunk = 1L, nsim_cap = TRUE, ws = 8 * 2 * 401),
    list(args = list(20000L, 1L, 1000L, 64, 0L, 0L, 1L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 80001),
    list(args = list(600L, 6L, 1000L, 64, 0L, 0L, 1L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 6L, nsim_cap = FALSE, ws = 8 * 6 * 2401),
    list(args = list(600L, 5L, 1000L, 64, 2L, 0L, 1L),
         fuse = TRUE, block = 4L, rule_block = 64L, chunk = 2L, nsim_cap = FALSE, ws = 8 * 4 * 2 * 2401),
    # A budget too small for 64 or 32 permutations steps down the ladder.
    list(args = list(100L, 1L, 1000L, 8 * 16 * 401 / 2^20, 0L, 0L, 1L),
         fuse = TRUE, block = 16L, rule_block = 16L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 16 * 401),
    # Even one permutation exceeds the budget: not fused.
    list(args = list(100L, 1L, 1000L, 1e-4, 0L, 0L, 1L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 401),
    # A given n_total replaces the estimate.
    list(args = list(100L, 1L, 1000L, 64, 0L, 150L, 1L),
         fuse = TRUE, block = 32L, rule_block = 64L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 32 * 303),
    # More than one thread never fuses.
    list(args = list(100L, 1L, 1000L, 64, 0L, 0L, 4L),
         fuse = FALSE, block = 1L, rule_block = 1L, chunk = 1L, nsim_cap = FALSE, ws = 8 * 401)
  )
  for (case in cases) {
    s <- do.call(tw_call, c("k_strategy_cpp", case$args))
    label <- paste(unlist(case$args), collapse = ",")
    expect_identical(s[c("fuse", "block", "rule_block", "chunk", "block_capped_to_nsim")],
                     list(fuse = case$fuse, block = case$block, rule_block = case$rule_block,
                          chunk = case$chunk, block_capped_to_nsim = case$nsim_cap), label = label)
    expect_equal(s$workspace_mb * 2^20, case$ws, tolerance = 1e-12, label = label)
  }
})

test_that("a budget that is not a positive number decides as the default budget does", {
  decision <- c("fuse", "block", "rule_block", "chunk", "workspace_mb", "budget_mb")
  for (args in list(list(100L, 1L, 1000L), list(100L, 3L, 1000L), list(600L, 5L, 1000L))) {
    default <- do.call(tw_call, c("k_strategy_cpp", args, list(64, 0L, 0L, 1L)))
    expect_false(default$budget_invalid)
    for (budget in c(0, NA, -3, Inf)) {
      s <- do.call(tw_call, c("k_strategy_cpp", args, list(budget, 0L, 0L, 1L)))
      label <- paste(c(unlist(args), budget), collapse = ",")
      expect_true(s$budget_invalid, label = label)
      expect_identical(s[decision], default[decision], label = label)
    }
  }
})

test_that("the node count is estimated from the tips unless given, and the trait chunk is capped", {
  estimated <- tw_call("k_strategy_cpp", 100L, 1L, 1000L, 64, 0L, 0L, 1L)
  given <- tw_call("k_strategy_cpp", 100L, 1L, 1000L, 64, 0L, 199L, 1L)
  expect_identical(c(estimated$n_total, estimated$n_total_estimated, given$n_total_estimated), c(199L, 1L, 0L))
  expect_identical(given[c("fuse", "block", "workspace_mb")], estimated[c("fuse", "block", "workspace_mb")])
  # One permutation is never fused, whatever the budget.
  expect_identical(tw_call("k_strategy_cpp", 100L, 1L, 1L, 64, 0L, 0L, 1L)[c("fuse", "gate_nsim")],
                   list(fuse = FALSE, gate_nsim = TRUE))
  # 70 traits with no chunk given: at most 64 traits together.
  expect_identical(tw_call("k_strategy_cpp", 100L, 70L, 10L, 64, 0L, 0L, 1L)$chunk, 64L)
})
