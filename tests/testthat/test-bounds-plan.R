# Interval pruning through the subtree plan gives every column the
# enclosure that pruning it alone gives, bit for bit, and prunes each
# distinct subtree pattern once.

test_that("the subtree plan prunes each distinct subtree once and agrees bit for bit", {
  set.seed(5)
  tree <- ape::rtree(9)
  tree$edge.length <- round(tree$edge.length, 1) + 0.1  # repeated lengths share a class
  rec <- unclass(tw_compile(tree))
  patterns <- matrix(sample(c(1L, 1L, 1L, 2L, 3L, NA), 9 * 12, TRUE), 9)
  patterns <- cbind(patterns, patterns[, 3], 1L)  # a repeated and a constant column
  for (sharpen in 0:1) {
    out <- run_taylor(c(tree_line(rec),
                        paste("pruning 0.2 0.5", sharpen, pattern_numbers(patterns))))[[2]]
    n <- ncol(patterns)
    direct <- out[2 + seq_len(2 * n)]
    planned <- out[2 + 2 * n + seq_len(2 * n)]
    expect_identical(planned, direct)
    expect_true(all(is.finite(direct) & direct <= 0))
  }
  expect_identical(out[1:2], c(distinct_subtrees(rec, patterns),
                               (rec$n_total - rec$n_tip) * ncol(patterns)))
})
