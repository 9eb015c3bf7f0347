# One rule for every tree: read from the basal node as stored, unrooted
# trees as a polytomy at the root, zero-length internal branches as
# polytomies; D on any two-state trait.

# A 40-tip tree with zero-length internal branches (none at the root).
zero_internal_tree <- function(seed = 8) {
  set.seed(seed)
  tree <- ape::rtree(40)
  inner <- which(tree$edge[, 2] > 40 & tree$edge[, 1] != 41)
  tree$edge.length[inner[c(2, 5, 9, 14, 20)]] <- 0
  tree
}

test_that("K and D collapse zero-length internal branches: the values of ape::di2multi", {
  tree <- zero_internal_tree()
  collapsed <- ape::di2multi(tree, tol = 1e-300)
  expect_false(ape::is.binary(collapsed))
  set.seed(2)
  x <- named(ape::rTraitCont(tree), tree)
  b <- named(as.integer(x > stats::median(x)), tree)
  run <- function(f) {
    set.seed(3)
    f
  }
  expect_identical(run(phylo_signal(tree, x, nsim = 99)), run(phylo_signal(collapsed, x, nsim = 99)))
  expect_identical(run(phylo_d(tree, b, nsim = 300)), run(phylo_d(collapsed, b, nsim = 300)))
  expect_equal(phylo_signal(tree, x, nsim = 9)$table$K,
               unname(k_dense(k_vcv(collapsed), x[collapsed$tip.label])), tolerance = 1e-10)
  skip_if_not_installed("phytools")
  expect_equal(phylo_signal(tree, x, nsim = 9)$table$K, as.numeric(phytools::phylosig(tree, x)),
               tolerance = 1e-10)
})

test_that("D on polytomies sums the children's deviations, as caper::phylo.d", {
  tree <- ape::di2multi(zero_internal_tree(), tol = 1e-300)
  set.seed(4)
  b <- named(rbinom(40, 1, 0.4), tree)
  set.seed(1)
  d <- phylo_d(tree, b, nsim = 2000)
  post <- ape::reorder.phylo(tree, "postorder")
  expect_equal(d$observed, d_ref_sum(post, unname(b[post$tip.label])), tolerance = 1e-12)
  skip_if_not_installed("caper")
  frame <- data.frame(species = names(b), b = unname(b))
  set.seed(2)
  peer <- caper::phylo.d(frame, tree, names.col = species, binvar = b, permut = 2000)
  expect_equal(d$observed, unname(peer$Parameters$Observed), tolerance = 1e-10)
  # Two independent samples of 2000 from the same nulls: means within four
  # joint standard errors.
  se <- function(a, p) 4 * sqrt(stats::var(a) / length(a) + stats::var(p) / length(p))
  expect_lt(abs(d$mean_random - mean(peer$Permutations$random)),
            se(d$random, peer$Permutations$random))
  expect_lt(abs(d$mean_brownian - mean(peer$Permutations$brownian)),
            se(d$brownian, peer$Permutations$brownian))
})

test_that("an unrooted tree is read from its basal node, a polytomy at the root", {
  set.seed(6)
  rooted <- ape::rtree(30)
  unrooted <- ape::unroot(rooted)
  expect_false(ape::is.rooted(unrooted))
  set.seed(7)
  b <- named(rbinom(30, 1, 0.5), rooted)
  set.seed(1)
  d <- phylo_d(unrooted, b, nsim = 200)
  post <- ape::reorder.phylo(unrooted, "postorder")
  expect_equal(d$observed, d_ref_sum(post, unname(b[post$tip.label])), tolerance = 1e-12)
  # The same tree written with a rooted flag set is read the same way.
  flagged <- unrooted
  flagged$root.edge <- 0
  expect_true(ape::is.rooted(flagged))
  set.seed(1)
  expect_identical(phylo_d(flagged, b, nsim = 200), d)
  x <- named(ape::rTraitCont(rooted), rooted)
  expect_equal(phylo_signal(unrooted, x, nsim = 9)$table$K,
               unname(k_dense(k_vcv(unrooted), x[unrooted$tip.label])), tolerance = 1e-10)
  # Where a bifurcating tree is needed, the message says why this one is not.
  expect_error(check_tree(unrooted, binary = TRUE, what = "a nuisance-rate test"),
               paste("tree is unrooted: its basal node has three children, a polytomy at the root;",
                     "a nuisance-rate test needs a bifurcating tree (root it, for example with",
                     "ape::root(tree, outgroup, resolve.root = TRUE) or phytools::midpoint.root(tree))."),
               fixed = TRUE)
})

test_that("D merges the branches around single-child nodes", {
  tree <- ape::read.tree(text = "(((a:1,b:2):1,(c:1.5):0.5):1,((d:1,e:0.5):2,f:1):1);")
  b <- c(a = 1, b = 1, c = 0, d = 0, e = 1, f = 0)
  run <- function(t) {
    set.seed(5)
    phylo_d(t, b, nsim = 100)
  }
  expect_identical(run(tree), run(ape::collapse.singles(tree)))
})

test_that("D takes any two-state trait; state1 names the state counted as 1", {
  tree <- example_tree()
  bin <- stats::setNames(example_traits()$habitat_binary, rownames(example_traits()))
  words <- c("dry", "wet")[bin + 1]
  cases <- list(
    list(bin, NULL, "1", "0"),
    list(bin == 1, NULL, "TRUE", "FALSE"),
    list(as.character(bin), NULL, "1", "0"),
    list(bin + 1L, NULL, "2", "1"),
    list(words, NULL, "wet", "dry"),
    list(factor(words), NULL, "wet", "dry"),
    # Levels as given, not sorted: the second level counts as 1.
    list(factor(c("yes", "no")[2 - bin], levels = c("no", "yes")), NULL, "yes", "no"),
    list(factor(c("dry", "wet")[2 - bin], levels = c("wet", "dry", "unused")), NULL, "dry", "wet"),
    list(c("dry", "wet")[2 - bin], "dry", "dry", "wet")
  )
  set.seed(8)
  base <- phylo_d(tree, bin, nsim = 300)
  for (case in cases) {
    x <- stats::setNames(case[[1]], names(bin))
    set.seed(8)
    d <- phylo_d(tree, x, nsim = 300, state1 = case[[2]])
    info <- paste(class(case[[1]]), case[[3]])
    expect_identical(c(d$state1, d$state0), c(case[[3]], case[[4]]), info = info)
    expect_identical(d[c("D", "observed", "random", "brownian", "n_state1")],
                     base[c("D", "observed", "random", "brownian", "n_state1")], info = info)
  }
  # The other state as 1: the same observed and random sums (the pattern is
  # the same), a Brownian null thresholded at the other share.
  set.seed(8)
  flipped <- phylo_d(tree, bin, nsim = 300, state1 = 0)
  expect_equal(flipped$observed, base$observed, tolerance = 1e-12)
  expect_equal(flipped$random, base$random, tolerance = 1e-12)
  expect_identical(flipped$n_state1, base$n - base$n_state1)
  expect_output(print(flipped), "in state 1 ('0'; state 0 is '1')", fixed = TRUE)
  expect_identical(as.data.frame(flipped)$state1, "0")
  # Tree sets pass the choice on to every tree, unrooted ones included.
  words <- stats::setNames(words, names(bin))
  set.seed(8)
  over <- as.data.frame(phylo_d(c(tree, ape::unroot(tree)), words, nsim = 50, state1 = "dry"))
  expect_identical(over$state1, c("dry", "dry"))
  expect_identical(over$n_state1, rep(sum(bin == 0L), 2))
})
