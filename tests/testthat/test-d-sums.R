sums <- function(tree, states, n_threads = 1L) {
  tw_call("phylo_d_sums_cpp", states, tree$edge, tree$edge.length,
          length(tree$tip.label), n_threads)
}

test_that("binary sums match the recursive reference and ape's unscaled contrasts", {
  for (case in list(c(n = 5, seed = 1), c(n = 40, seed = 2), c(n = 157, seed = 3))) {
    tree <- d_tree(case[["n"]], case[["seed"]])
    n <- case[["n"]]
    states <- cbind(rbinom(n, 1, 0.5), rbinom(n, 1, 0.2), rnorm(n))
    got <- sums(tree, states)
    expect_equal(dim(got), c(3L, 1L))
    ref <- apply(states, 2, d_ref_sum, tree = tree)
    pic_ref <- apply(states, 2, function(x) sum(abs(ape::pic(x, tree, scaled = FALSE))))
    expect_equal(got[, 1], ref, tolerance = 1e-10)
    expect_equal(got[, 1], pic_ref, tolerance = 1e-10)
  }
})

test_that("two tips joined at the root differ by one whatever the branch lengths", {
  for (len in list(c(1, 1), c(0.01, 7), c(3e5, 2e-4))) {
    tree <- ape::read.tree(text = "(a:1,b:1);")
    tree$edge.length <- len
    expect_equal(sums(tree, cbind(c(0, 1), c(1, 0)))[, 1], c(1, 1), tolerance = 1e-14)
  }
})

test_that("the column loop gives the same sums with one and two threads", {
  tree <- d_tree(300, 7)
  states <- matrix(rbinom(300 * 41, 1, 0.4), 300)
  expect_identical(sums(tree, states, 1L), sums(tree, states, 2L))
  expect_identical(sums(tree, states, 0L), sums(tree, states, 1L))
})

test_that("a polytomy is summed as in the hand-worked example", {
  # Node 6 joins tips 1-3 (lengths 1, 1, 2): weights 1, 1, 0.5, mean 0.4,
  # deviations 0.6 + 0.4 + 0.4; its branch grows by 1 / 2.5 to 1.4. The root
  # then adds |0.4 - 1| = 0.6. The second column is constant, so its children
  # are split into the first child and the rest, and its sum is 0.
  tree <- d_polytomy_tree()
  expect_equal(sums(tree, cbind(c(1, 0, 0, 1), 0))[, 1], c(2, 0), tolerance = 1e-14)
  expect_equal(sums(tree, cbind(c(1, 0, 0, 1)))[, 1], 2, tolerance = 1e-14)
})

test_that("trees with polytomies and single-child nodes match the reference", {
  for (seed in 1:3) {
    tree <- d_tree(60, seed)
    tree <- ape::reorder.phylo(ape::di2multi(tree, tol = 0.25), "postorder")
    expect_gt(max(table(tree$edge[, 1])), 2)
    states <- cbind(rbinom(60, 1, 0.5), rbinom(60, 1, 0.5), rnorm(60))
    ref <- apply(states, 2, d_ref_sum, tree = tree)
    expect_equal(sums(tree, states)[, 1], ref, tolerance = 1e-10)
  }
  # Node 6 has the single child 5; tips 1, 2 under node 5, tip 3 at the root.
  single <- structure(list(
    edge = matrix(c(5L, 1L, 5L, 2L, 6L, 5L, 4L, 6L, 4L, 3L), ncol = 2, byrow = TRUE),
    edge.length = c(1, 3, 2, 1, 1), Nnode = 3L, tip.label = c("a", "b", "c")), class = "phylo")
  x <- cbind(c(1, 0, 1), c(0, 1, 1))
  # Node 5 sits at 0.75 (weights 1 and 1/3), and the root adds |0.75 - 1|.
  expect_equal(sums(single, x)[, 1], c(1.25, 1.75), tolerance = 1e-14)
  expect_equal(sums(single, x)[, 1], apply(x, 2, d_ref_sum, tree = single), tolerance = 1e-14)
})

test_that("NaN tip values propagate into their own column only", {
  tree <- d_tree(10, 4)
  got <- sums(tree, cbind(c(NaN, rep(0, 9)), rep(0:1, 5)))[, 1]
  expect_true(is.nan(got[1]))
  expect_equal(got[2], d_ref_sum(tree, rep(0:1, 5)), tolerance = 1e-10)
})

test_that("bad input to the sums is rejected with its message", {
  tree <- d_tree(6, 5)
  cladewise <- ape::reorder.phylo(tree, "cladewise")
  x <- matrix(0, 6, 2)
  e <- tree$edge
  bad_parent <- e; bad_parent[1, 1] <- 2L
  bad_child <- e; bad_child[1, 2] <- 0L
  zero <- tree$edge.length; zero[1] <- 0
  poly <- d_polytomy_tree()
  inf_len <- poly$edge.length; inf_len[1] <- Inf
  cases <- list(
    list(x[-1, ], e, tree$edge.length, 6L, "states must have one row per tip."),
    list(x, cbind(e, 1L), tree$edge.length, 6L, "edge must be a two-column matrix matching edge_length."),
    list(x, e, tree$edge.length[-1], 6L, "edge must be a two-column matrix matching edge_length."),
    list(x, bad_parent, tree$edge.length, 6L, "invalid D edge node"),
    list(x, bad_child, tree$edge.length, 6L, "invalid D edge node"),
    list(x, e, zero, 6L, "phylo_d requires strictly positive branch lengths."),
    list(x, cladewise$edge, cladewise$edge.length, 6L, "edge rows must be in postorder."),
    list(cbind(c(1, 0, 0, 1)), poly$edge, inf_len, 4L,
         "Invalid polytomy split in phylo.d calculation.")
  )
  for (case in cases) {
    expect_error(tw_call("phylo_d_sums_cpp", case[[1]], case[[2]], case[[3]], case[[4]], 1L),
                 case[[5]], fixed = TRUE)
  }
})
