# phylo_signal(method = "Kmult"): what the user holds (matrix, data frame,
# landmark array), species matched by name, missing rows dropped, constant
# columns, chunked runs, tree sets, the methods, and the peer where installed.

kmult_run <- function(tree, traits, seed = 1, ...) {
  set.seed(seed)
  phylo_signal(tree, traits, method = "Kmult", nsim = 99, ...)
}

test_that("a matrix, a data frame and a landmark array give one result", {
  f <- kmult_fixture(30L, 6L, seed = 2)
  base <- kmult_run(f$tree, f$Y)
  expect_identical(base$table$dimensions, 6L)
  expect_lt(k_rel_diff(base$table$K_mult, kmult_dense(f$tree, f$Y)), 1e-10)
  shuffled <- f$Y[sample(30), ]
  frame <- data.frame(id = rownames(shuffled), shuffled, stringsAsFactors = FALSE)
  # Three landmarks in two dimensions, species along the third dimension.
  A <- array(t(f$Y), c(2, 3, 30), dimnames = list(c("X", "Y"), NULL, rownames(f$Y)))
  A <- aperm(A, c(2, 1, 3))
  for (traits in list(shuffled, frame, A)) {
    species <- if (is.data.frame(traits)) "id"
    other <- kmult_run(f$tree, traits, species = species)
    expect_identical(other$sims, base$sims)
    expect_identical(other$table[c("n", "dimensions", "K_mult", "P", "Z")],
                     base$table[c("n", "dimensions", "K_mult", "P", "Z")])
  }
  # Z: the observed log K_mult against the log of the shuffles.
  null <- log(base$sims[-1])
  expect_equal(base$table$Z, (log(base$table$K_mult) - mean(null)) / sd(null), tolerance = 1e-12)
  expect_equal(base$table$P, mean(base$sims >= base$sims[1]), tolerance = 0)
})

test_that("species with a missing value are dropped, said once", {
  f <- kmult_fixture(30L, 4L, seed = 3)
  Y <- f$Y
  Y[c("s2", "s7"), 3] <- NA
  expect_message(res <- kmult_run(f$tree, Y),
                 "2 species with a missing value in some column were dropped ('s2', 's7'); K_mult uses the species with every column.",
                 fixed = TRUE)
  keep <- setdiff(rownames(Y), c("s2", "s7"))
  alone <- kmult_run(ape::keep.tip(f$tree, keep), f$Y[keep, ])
  expect_identical(res$table[-1], alone$table[-1])
  expect_identical(res$dropped, c("s2", "s7"))
  expect_output(print(summary(res)), "dropped for missing values: 's2', 's7'", fixed = TRUE)
})

test_that("a constant column adds nothing; constant traits are refused", {
  f <- kmult_fixture(20L, 3L, seed = 4)
  with_constant <- kmult_run(f$tree, cbind(f$Y, flat = 2.5))
  expect_identical(with_constant$table$dimensions, 4L)
  expect_lt(k_rel_diff(with_constant$sims, kmult_run(f$tree, f$Y)$sims), 1e-12)
  flat <- f$Y
  flat[] <- 1
  expect_error(kmult_run(f$tree, flat),
               "traits is constant in every column; K_mult is undefined without variation.", fixed = TRUE)
})

test_that("bad input is refused before the compiled call", {
  f <- kmult_fixture(10L, 2L, seed = 5)
  sparse <- f$Y
  sparse[-(1:2), 1] <- NA
  zero <- f$tree
  zero$edge.length[zero$edge[, 2] == 1] <- 0
  unnamed <- array(1, c(3, 2, 10))
  cases <- list(
    list(quote(kmult_run(f$tree, unnamed)),
         "traits is a landmark array without species names; set dimnames(traits)[[3]] to the tip labels."),
    list(quote(suppressMessages(kmult_run(f$tree, sparse))),
         "traits has fewer than 3 species with a value in every column; K_mult needs at least 3."),
    list(quote(kmult_run(zero, f$Y)), paste0(
      "tree has 1 zero-length tip branch ('s1'); K_mult needs every tip branch longer than 0 ",
      "(give it a small positive length or leave that species out).")),
    list(quote(phylo_signal(f$tree, f$Y, method = "Kmult", se = f$Y * 0 + 0.1)),
         "se applies to K and lambda; K_mult takes no measurement error."),
    list(quote(kmult_run(f$tree, unname(f$Y))),
         "traits has no row names; name the rows by tip label (rownames(traits) <- tree$tip.label if they are in tip order)."))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("more dimensions than species: the principal axes give the K_mult of every column", {
  # 25 species: 300 columns of full rank, and 300 of rank 3 (the reduction
  # must keep the rank, not the species count).
  f <- kmult_fixture(25L, 300L, seed = 12)
  low <- f$Y[, 1:3] %*% matrix(rnorm(900), 3)
  dimnames(low) <- dimnames(f$Y)
  for (Y in list(f$Y, low)) {
    res <- kmult_run(f$tree, Y, seed = 4)
    set.seed(4)
    full <- kmult_perm(f$tree, Y, 100L)
    expect_identical(res$table$dimensions, 300L)
    expect_lt(k_rel_diff(res$sims, full$simulated), 1e-10)
    expect_identical(res$table$P, full$exceedance_count / 100)
  }
})

test_that("a chunked run with a progress bar equals one call", {
  f <- kmult_fixture(30L, 3L, seed = 6)
  old <- options(cli.progress_show_after = Inf)
  on.exit(options(old))
  expect_identical(kmult_run(f$tree, f$Y, progress = TRUE), kmult_run(f$tree, f$Y, progress = FALSE))
})

test_that("print, summary, as.data.frame and plot show the result", {
  f <- kmult_fixture(20L, 3L, seed = 7)
  res <- kmult_run(f$tree, f$Y)
  expect_output(print(res), "Multivariate K (Adams 2014): permutation test, 99 shuffles", fixed = TRUE)
  expect_output(print(summary(res)), "null K_mult quantiles", fixed = TRUE)
  expect_identical(names(as.data.frame(res)), c("trait", "n", "dimensions", "K_mult", "P", "MCSE_P", "Z"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(res), res)
  expect_error(plot(kmult_run(f$tree, f$Y, keep_sims = FALSE)),
               "the simulated K_mult were not kept; rerun with keep_sims = TRUE.", fixed = TRUE)
})

test_that("a tree set gives K_mult per tree", {
  f <- kmult_fixture(20L, 3L, seed = 8)
  trees <- ape::rmtree(3, 20)
  for (i in 1:3) trees[[i]]$tip.label <- f$tree$tip.label
  set.seed(2)
  res <- phylo_signal(trees, f$Y, method = "Kmult", nsim = 49)
  expect_s3_class(res, "tarnwick_tree_set")
  expect_identical(res$statistic, list(stat = "K_mult", p = "P"))
  for (i in 1:3) {
    expect_lt(k_rel_diff(res$table$K_mult[i], kmult_dense(trees[[i]], f$Y[trees[[i]]$tip.label, ])), 1e-10)
  }
})

test_that("K_mult agrees with geomorph::physignal", {
  skip_if_not_installed("geomorph")
  f <- kmult_fixture(30L, 6L, seed = 9)
  res <- kmult_run(f$tree, f$Y, seed = 3)
  peer <- geomorph::physignal(f$Y, f$tree, iter = 999, print.progress = FALSE)
  expect_equal(res$table$K_mult, unname(peer$phy.signal), tolerance = 1e-8)
})

test_that("K_mult is free of units and reads zero-length internal branches as polytomies", {
  f <- kmult_fixture(25L, 4L, seed = 10)
  base <- kmult_run(f$tree, f$Y)
  tiny <- f$tree
  tiny$edge.length <- tiny$edge.length * 1e-300
  scaled <- kmult_run(tiny, f$Y * 1e250)
  expect_lt(k_rel_diff(scaled$sims, base$sims), 1e-10)
  expect_identical(scaled$table$P, base$table$P)
  flat <- f$tree
  flat$edge.length[which(flat$edge[, 2] > 25)[1:3]] <- 0
  res <- kmult_run(flat, f$Y)
  expect_lt(k_rel_diff(res$table$K_mult, kmult_dense(ape::di2multi(flat), f$Y)), 1e-10)
})
