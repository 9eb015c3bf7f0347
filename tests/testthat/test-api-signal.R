# phylo_signal(): K and lambda of many traits against the peers on the same
# data, name matching, NA dropping, chunked and threaded runs.

test_that("K and its P agree with phytools::phylosig and picante on the bundled data", {
  skip_if_not_installed("phytools")
  tree <- example_tree()
  traits <- example_traits()
  set.seed(3)
  res <- phylo_signal(tree, traits[c("body_size", "mixed")], nsim = 1999)
  for (trait in c("body_size", "mixed")) {
    x <- stats::setNames(traits[[trait]], rownames(traits))
    set.seed(5)
    peer <- phytools::phylosig(tree, x, test = TRUE, nsim = 2000)
    row <- res$table[res$table$trait == trait, ]
    expect_equal(row$K, peer$K, tolerance = 1e-10)
    # Two independent Monte Carlo estimates of one P: within 4 joint SEs.
    se <- sqrt(2 * max(peer$P * (1 - peer$P), 1e-3) / 2000)
    expect_lt(abs(row$P - peer$P), 4 * se)
  }
  skip_if_not_installed("picante")
  x <- stats::setNames(traits$body_size, rownames(traits))[tree$tip.label]
  expect_equal(res$table$K[1], as.numeric(picante::Kcalc(x, tree)), tolerance = 1e-10)
})

test_that("lambda agrees with phytools, geiger and phylolm within optimiser tolerance", {
  skip_if_not_installed("phytools")
  tree <- example_tree()
  traits <- example_traits()
  res <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "lambda")
  for (trait in c("body_size", "mixed")) {
    x <- stats::setNames(traits[[trait]], rownames(traits))
    row <- res$table[res$table$trait == trait, ]
    peer <- phytools::phylosig(tree, x, method = "lambda", test = TRUE)
    # phytools stops its search earlier: never a better optimum, and close.
    expect_lt(abs(row$lambda - peer$lambda), 1e-3)
    expect_lt(abs(row$logLik - peer$logL), 1e-3)
    expect_true(row$logLik >= peer$logL - 1e-8)
    expect_equal(row$logLik0, peer$logL0, tolerance = 1e-6)
    expect_equal(row$P, peer$P, tolerance = 1e-3)
    if (requireNamespace("geiger", quietly = TRUE)) {
      fit <- geiger::fitContinuous(tree, x, model = "lambda")$opt
      expect_equal(row$logLik, fit$lnL, tolerance = 1e-6)
    }
    if (requireNamespace("phylolm", quietly = TRUE)) {
      # phylolm searches lambda on [1e-7, 1]; its optimum is looser.
      fit <- suppressWarnings(
        phylolm::phylolm(x ~ 1, data = data.frame(x = x), phy = tree, model = "lambda"))
      expect_lt(abs(row$logLik - fit$logLik), 1e-3)
      expect_true(row$logLik >= fit$logLik - 1e-8)
    }
  }
  prof <- res$profiles$body_size
  expect_true(all(prof$logLik <= res$table$logLik[1] + 1e-8))
})

test_that("traits are matched by name, whatever their order and container", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  set.seed(8)
  reordered <- x[sample(length(x))]
  frame <- data.frame(sp = names(reordered), body_size = unname(reordered))
  inputs <- list(vector = x, reordered = reordered, matrix = as.matrix(traits["body_size"]),
                 column = frame)
  ks <- vapply(names(inputs), function(nm) {
    set.seed(1)
    res <- phylo_signal(tree, inputs[[nm]], nsim = 49, species = if (nm == "column") "sp")
    c(res$table$K, res$table$P)
  }, numeric(2))
  expect_true(all(ks == ks[, 1]))
  # An unrooted tree is read as rooted at its basal node, as phytools does.
  skip_if_not_installed("phytools")
  unrooted <- ape::unroot(tree)
  expect_equal(phylo_signal(unrooted, x, nsim = 9)$table$K, as.numeric(phytools::phylosig(unrooted, x)),
               tolerance = 1e-10)
  # Dense formula on the tree covariance, by name.
  C <- ape::vcv(tree)
  y <- x[rownames(C)]
  Ci <- solve(C)
  a <- sum(Ci %*% y) / sum(Ci)
  r <- y - a
  mse0 <- sum(r^2) / (length(y) - 1)
  mse <- drop(t(r) %*% Ci %*% r) / (length(y) - 1)
  expected <- (mse0 / mse) / ((sum(diag(C)) - length(y) / sum(Ci)) / (length(y) - 1))
  expect_equal(unname(ks[1, 1]), expected, tolerance = 1e-10)
})

test_that("NA values are dropped trait by trait and missing species reported once", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$body_size[1:4] <- NA
  traits$mixed[c(2, 9)] <- NA
  traits <- rbind(traits, stranger = c(1, 2))
  expect_message(res <- phylo_signal(tree, traits, method = "lambda"),
                 "1 species of traits not in the tree was dropped ('stranger')", fixed = TRUE)
  expect_identical(res$table$n, c(60L, 62L))
  for (j in 1:2) {
    keep <- !is.na(traits[[j]]) & rownames(traits) %in% tree$tip.label
    sub <- ape::keep.tip(tree, rownames(traits)[keep])
    alone <- phylo_signal(sub, traits[keep, j, drop = FALSE], method = "lambda")
    expect_equal(res$table$lambda[j], alone$table$lambda, tolerance = 1e-12)
    expect_equal(res$table$logLik[j], alone$table$logLik, tolerance = 1e-12)
  }
  # Two traits sharing one pattern and a third with its own: one row each.
  traits$copy <- traits$body_size * 2
  set.seed(2)
  k <- suppressMessages(phylo_signal(tree, traits, nsim = 99))
  expect_equal(k$table$K[3], k$table$K[1], tolerance = 1e-10)
  expect_identical(k$table$trait, c("body_size", "mixed", "copy"))
})

test_that("chunked, threaded and budgeted K runs equal one call under one seed", {
  tree <- example_tree()
  X <- as.matrix(example_traits()[tree$tip.label, c("body_size", "mixed")])
  compiled <- tw_compile(tree)
  run <- function(threads, budget, chunks) {
    set.seed(42)
    tarnwick:::k_permutation_test(compiled, X, 300L, threads, TRUE, budget, chunks)
  }
  base <- run(1L, 512 * 2^20, 1L)
  for (case in list(c(2, 512, 1), c(1, 512, 7), c(2, 0.01, 5), c(1, 0.002, 301))) {
    expect_identical(run(as.integer(case[1]), case[2] * 2^20, as.integer(case[3])), base)
  }
  expect_identical(base$sims[1, ], base$K)
  expect_equal(base$P, colMeans(base$sims >= rep(base$K, each = 301)), tolerance = 0)
})

test_that("lambda chunked by traits equals one call", {
  tree <- example_tree()
  X <- as.matrix(example_traits()[tree$tip.label, c("body_size", "mixed")])
  X <- cbind(X, X * 3 + 1)
  compiled <- tw_compile(tree)
  whole <- tarnwick:::lambda_fit(compiled, X, 11L, 1L, FALSE)
  old <- options(cli.progress_show_after = Inf)
  on.exit(options(old))
  chunked <- tarnwick:::lambda_fit(compiled, X, 11L, 1L, TRUE)
  expect_identical(chunked, whole)
})
