stream <- function(tree, x, nsim = 100L, prop = 0.5, chunk = 32L, sims = TRUE, threads = 1L) {
  tw_call("phylo_d_stream_cpp", x, tree$edge, tree$edge.length, length(tree$tip.label),
          nsim, prop, chunk, sims, threads)
}

test_that("the stream reproduces an R transcription of its draws, chunk by chunk", {
  # A bifurcating tree, and trees with polytomies: collapsed internal
  # branches, and an unrooted tree's basal trifurcation.
  bifurcating <- d_tree(14, 21)
  collapsed <- bifurcating
  collapsed$edge.length[collapsed$edge[, 2] > 15][c(1, 3, 4)] <- 0
  collapsed <- ape::reorder.phylo(ape::di2multi(collapsed, tol = 1e-300), "postorder")
  unrooted <- ape::reorder.phylo(ape::unroot(bifurcating), "postorder")
  x <- c(1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0)
  for (tree in list(bifurcating, collapsed, unrooted)) {
    set.seed(2024)
    got <- stream(tree, x, nsim = 70L, prop = 0.4, chunk = 32L)
    after <- .Random.seed
    set.seed(2024)
    ref <- d_ref_stream(tree, x, nsim = 70L, prop = 0.4, chunk = 32L)
    expect_identical(after, .Random.seed)

    expect_named(got, c("observed", "mean_random", "mean_brownian", "p_random", "p_brownian",
                        "random", "brownian"))
    expect_equal(got$observed, d_ref_sum(tree, x), tolerance = 1e-12)
    expect_equal(got$random, ref$random, tolerance = 1e-12)
    expect_equal(got$brownian, ref$brownian, tolerance = 1e-12)
    expect_equal(got$mean_random, mean(got$random), tolerance = 1e-14)
    expect_equal(got$mean_brownian, mean(got$brownian), tolerance = 1e-14)
    expect_identical(got$p_random, mean(got$random < got$observed))
    expect_identical(got$p_brownian, mean(got$brownian > got$observed))
    # The stream's sums are those of the many-column routine.
    sums <- tw_call("phylo_d_sums_cpp", cbind(x, x), tree$edge, tree$edge.length, 14L, 1L)
    expect_equal(got$observed, sums[1], tolerance = 1e-14)
  }
  expect_false(ape::is.binary(collapsed))
})

test_that("the draws are R's own under other generators and normal kinds", {
  tree <- d_tree(14, 21)
  x <- c(1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0)
  kinds <- list(c("Marsaglia-Multicarry", "Kinderman-Ramage"), c("Knuth-TAOCP-2002", "Box-Muller"),
                c("L'Ecuyer-CMRG", "Ahrens-Dieter"), c("Wichmann-Hill", "Buggy Kinderman-Ramage"))
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])), add = TRUE)
  for (k in kinds) {
    suppressWarnings(RNGkind(k[1], k[2]))
    set.seed(99)
    got <- stream(tree, x, nsim = 40L, prop = 0.4, chunk = 32L)
    after <- .Random.seed
    set.seed(99)
    ref <- d_ref_stream(tree, x, nsim = 40L, prop = 0.4, chunk = 32L)
    expect_identical(after, .Random.seed, info = k[1])
    expect_equal(got$random, ref$random, tolerance = 1e-12, info = k[1])
    expect_equal(got$brownian, ref$brownian, tolerance = 1e-12, info = k[1])
  }
})

test_that("results depend on the seed and chunk size but not on threads or return_sims", {
  tree <- d_tree(120, 22)
  x <- rbinom(120, 1, 0.3)
  run <- function(..., on = tree) {
    set.seed(7)
    stream(on, x, nsim = 300L, ...)
  }
  one <- run(threads = 1L)
  expect_identical(run(threads = 2L), one)
  poly <- ape::reorder.phylo(ape::di2multi(tree, tol = 0.05), "postorder")
  expect_identical(run(threads = 2L, on = poly), run(threads = 1L, on = poly))
  expect_identical(run(threads = 1L), one)
  expect_identical(run(sims = FALSE), one[1:5])
  # A different chunk size interleaves shuffles and Brownian draws differently.
  other <- run(chunk = 64L)
  expect_false(identical(other$random, one$random))
  expect_identical(other$observed, one$observed)
  # nsim below the chunk size makes one chunk of nsim: the first 20 draws of
  # a 32-wide chunk are not those of a 20-simulation run, but 20 of 20 are.
  set.seed(7)
  small <- stream(tree, x, nsim = 20L, chunk = 512L)
  set.seed(7)
  expect_identical(stream(tree, x, nsim = 20L, chunk = 32L), small)
})

test_that("degenerate traits and shares give the documented tails", {
  tree <- d_tree(30, 23)
  constant <- stream(tree, rep(1, 30), nsim = 50L)
  expect_identical(constant$observed, 0)
  expect_identical(constant$p_random, 0)
  expect_identical(constant$random, rep(0, 50))

  none <- stream(tree, rep(0:1, 15), nsim = 50L, prop = 0)
  expect_identical(none$brownian, rep(0, 50))
  expect_identical(c(none$mean_brownian, none$p_brownian), c(0, 0))
  expect_length(stream(tree, rep(0:1, 15), nsim = 40L, sims = FALSE), 5)
})

test_that("chunk sizes from 32 to 512 are accepted and others rejected", {
  tree <- d_tree(8, 24)
  x <- rep(0:1, 4)
  for (chunk in c(32L, 512L)) expect_type(stream(tree, x, nsim = 5L, chunk = chunk), "list")
  for (chunk in c(31L, 513L)) {
    expect_error(stream(tree, x, chunk = chunk),
                 "chunk_size must be an integer between 32 and 512.", fixed = TRUE)
  }
})

test_that("bad input to the stream is rejected with its message, in order", {
  tree <- d_tree(6, 25)
  e <- tree$edge
  l <- tree$edge.length
  x <- c(0, 1, 1, 0, 1, 0)
  poly <- ape::reorder.phylo(ape::read.tree(text = "((a:1,b:1,c:1):1,(d:1,e:1):1,f:1);"), "postorder")
  # Node 9 has the single child 10, which holds tips 5 and 6.
  single <- matrix(c(8L, 1L, 8L, 2L, 10L, 5L, 10L, 6L, 9L, 10L, 7L, 8L, 7L, 9L), ncol = 2,
                   byrow = TRUE)
  # Node 4 (n_tip + 1) hangs below node 5.
  root_below <- matrix(c(4L, 1L, 4L, 2L, 5L, 4L, 5L, 3L), ncol = 2, byrow = TRUE)
  shuffled <- e[c(1, 3, 2, 4:nrow(e)), ]
  zero <- l; zero[1] <- 0
  cases <- list(
    list(x, e, l, 6L, 0L, 0.5, 32L, "nsim must be positive."),
    list(x, e, l, 6L, 10L, NaN, 32L, "prop_state1 must be in [0, 1]."),
    list(x, e, l, 6L, 10L, Inf, 32L, "prop_state1 must be in [0, 1]."),
    list(x, e, l, 6L, 10L, -0.5, 600L, "prop_state1 must be in [0, 1]."),
    list(x, e, l, 6L, 10L, 0.5, 0L, "chunk_size must be an integer between 32 and 512."),
    list(x[-1], e, l, 6L, 10L, 0.5, 32L, "observed must have one value per tip."),
    list(replace(x, 2, NA), e, l, 6L, 10L, 0.5, 32L, "observed must contain only finite values."),
    list(x[1], e[1, , drop = FALSE], l[1], 1L, 10L, 0.5, 32L, "n_tip must be at least two for phylo.d."),
    list(x, e, l[-1], 6L, 10L, 0.5, 32L, "edge must be a two-column matrix matching edge_length."),
    list(x, e, replace(l, 4, -1), 6L, 10L, 0.5, 32L, "edge_length must be finite and non-negative."),
    list(x, replace(e, 3, 0L), l, 6L, 10L, 0.5, 32L,
         "edge contains node numbers outside the expected range."),
    list(c(0, 1, 1), root_below, rep(1, 4), 3L, 10L, 0.5, 32L, "Could not identify the root node."),
    list(rep(0, 11), e, l, 11L, 10L, 0.5, 32L, "Could not identify the root node."),
    list(x, single, rep(1, 7), 6L, 10L, 0.5, 32L,
         "phylo_d_stream_cpp requires every internal node to have two or more children."),
    list(x, poly$edge, replace(poly$edge.length, 1, 0), 6L, 10L, 0.5, 32L,
         "phylo_d requires strictly positive branch lengths."),
    list(x, shuffled, l, 6L, 10L, 0.5, 32L, "phylo_d_stream_cpp requires an ordinary binary tree."),
    list(x, e, zero, 6L, 10L, 0.5, 32L, "phylo_d requires strictly positive branch lengths.")
  )
  for (case in cases) {
    expect_error(tw_call("phylo_d_stream_cpp", case[[1]], case[[2]], case[[3]], case[[4]],
                         case[[5]], case[[6]], case[[7]], FALSE, 1L),
                 case[[8]], fixed = TRUE)
  }
})
