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
  res <- phylo_signal(tree, traits[c("body_size", "mixed")], method = "lambda",
                      profile_points = 51)
  for (trait in c("body_size", "mixed")) {
    x <- stats::setNames(traits[[trait]], rownames(traits))
    row <- res$table[res$table$trait == trait, ]
    peer <- phytools::phylosig(tree, x, method = "lambda", test = TRUE)
    # phytools stops its search earlier: never a better optimum, and close.
    expect_lt(abs(row$lambda - peer$lambda), 1e-3)
    expect_lt(abs(row$logLik - peer$logL), 1e-3)
    expect_true(row$logLik >= peer$logL - 1e-8)
    expect_equal(row$logLik0, peer$logL0, tolerance = 1e-6)
    expect_equal(row$P_chisq, peer$P, tolerance = 1e-3)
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

test_that("the lambda profile is computed only when asked for, and plot computes the same one", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  set.seed(4)
  se <- stats::setNames(stats::runif(length(x), 0, 0.2), names(x))
  # A trait in small units (rescaled inside) with a missing species, with
  # and without standard errors.
  cases <- list(plain = list(x = cbind(size = x * 1e-9, mixed = traits$mixed), se = NULL),
                na_se = list(x = replace(x, 3, NA), se = se))
  for (nm in names(cases)) {
    X <- cases[[nm]]$x
    if (is.matrix(X)) rownames(X) <- names(x)
    asked <- phylo_signal(tree, X, method = "lambda", profile_points = 51, se = cases[[nm]]$se,
                          lambda_test = "chisq")
    plain <- phylo_signal(tree, X, method = "lambda", se = cases[[nm]]$se, lambda_test = "chisq")
    expect_identical(plain$table, asked$table, info = nm)
    expect_null(plain$profiles)
    for (trait in asked$table$trait) {
      expect_equal(tarnwick:::lambda_profile(plain, trait), asked$profiles[[trait]],
                   tolerance = 1e-12, info = paste(nm, trait))
    }
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(plain))
  expect_identical(plot(plain), plain)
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

test_that("a numeric matrix gives the result of the same data as a data frame", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  X <- as.matrix(traits)
  counts <- round(X * 100)
  storage.mode(counts) <- "integer"
  named_dims <- X
  names(dimnames(named_dims)) <- c("species", "trait")
  blank <- X
  colnames(blank)[2] <- ""
  bare <- unname(X)
  rownames(bare) <- rownames(X)
  noted <- X
  attr(noted, "note") <- "an attribute of the user's"
  holes <- X
  holes[c(1, 5), 2] <- NA
  # Each matrix, and the data frame it stands for (trait names as the
  # columns of a table would get them).
  cases <- list(
    plain = list(X, traits),
    integer = list(counts, as.data.frame(counts)),
    named_dimnames = list(named_dims, traits),
    blank_column = list(blank, stats::setNames(traits, c("body_size", "V2"))),
    no_column_names = list(bare, stats::setNames(traits, c("trait1", "trait2"))),
    other_attribute = list(noted, traits),
    with_na = list(holes, as.data.frame(holes)),
    rows_reversed = list(X[rev(seq_len(nrow(X))), ], traits)
  )
  for (name in names(cases)) {
    for (method in c("K", "lambda")) {
      set.seed(4)
      from_matrix <- phylo_signal(tree, cases[[name]][[1]], method, nsim = 19)
      set.seed(4)
      from_frame <- phylo_signal(tree, cases[[name]][[2]], method, nsim = 19)
      expect_identical(from_matrix, from_frame, info = paste(name, method))
    }
  }
  # Without NA, the grouping by observed species is the one of the masks.
  na_groups <- get("na_groups", envir = asNamespace("tarnwick"))
  expect_identical(na_groups(X), tw_call("group_na_masks_cpp", !is.na(X)))
  expect_identical(na_groups(holes), tw_call("group_na_masks_cpp", !is.na(holes)))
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

test_that("K runs with progress, threads or a small memory budget equal a plain run under one seed", {
  tree <- example_tree()
  X <- example_traits()[tree$tip.label, c("body_size", "mixed")]
  # Progress runs the shuffles in chunks; the bar itself stays hidden.
  old <- options(cli.progress_show_after = Inf)
  on.exit(options(old))
  run <- function(...) {
    set.seed(42)
    phylo_signal(tree, X, nsim = 300, ...)
  }
  base <- run()
  for (args in list(list(threads = 2L), list(progress = TRUE),
                    list(threads = 2L, memory_mb = 0.01, progress = TRUE))) {
    expect_identical(do.call(run, args), base, label = deparse(args))
  }
  lean <- run(keep_sims = FALSE, memory_mb = 0.002, progress = TRUE)
  expect_identical(lean$table, base$table)
  # The observed arrangement is the first of the 301; P counts them all.
  for (trait in names(X)) {
    row <- base$table$trait == trait
    expect_identical(base$sims[[trait]][1], base$table$K[row])
    expect_equal(base$table$P[row], mean(base$sims[[trait]] >= base$table$K[row]), tolerance = 0)
  }
})

test_that("lambda with progress (fitted trait by trait) equals one call", {
  tree <- example_tree()
  X <- example_traits()[tree$tip.label, c("body_size", "mixed")]
  X <- cbind(X, setNames(X * 3 + 1, c("size3", "mixed3")))
  old <- options(cli.progress_show_after = Inf)
  on.exit(options(old))
  fit <- function(progress) {
    set.seed(5)
    phylo_signal(tree, X, method = "lambda", nsim = 19, profile_points = 11L, progress = progress)
  }
  expect_identical(fit(TRUE), fit(FALSE))
})

test_that("the lambda bootstrap refits traits simulated under lambda = 0 and counts", {
  # Non-ultrametric, so that the null's variances differ among the tips.
  set.seed(30)
  tree <- ape::rtree(12)
  C <- ape::vcv(tree)
  x <- cbind(bm = drop(t(chol(C)) %*% rnorm(12)), noise = rnorm(12))
  rownames(x) <- tree$tip.label
  X <- cbind(x, shifted = 5 - 3 * x[, "bm"])
  set.seed(4)
  res <- phylo_signal(tree, X, method = "lambda", nsim = 40, lambda_test = "bootstrap")
  set.seed(4)
  expect_identical(phylo_signal(tree, X, method = "lambda", nsim = 40, lambda_test = "bootstrap"), res)
  expect_identical(res$test, "bootstrap")
  expect_identical(res$likelihood, "ML")
  # The same draws, by hand: standard normals scaled by the root distances,
  # each refitted on the dense likelihood over a fine grid and optimize().
  set.seed(4)
  Y <- matrix(rnorm(12 * 40), 12) * sqrt(diag(C))
  LR <- apply(Y, 2, function(y) {
    f <- function(l) lambda_loglik_r(l, C, y)
    grid <- seq(0, 1, length.out = 201)
    at <- grid[which.max(vapply(grid, f, 0))]
    best <- max(f(at), optimize(f, c(max(0, at - 0.005), min(1, at + 0.005)), maximum = TRUE)$objective)
    2 * (best - f(0))
  })
  null <- res$null_LR$bm
  expect_identical(res$null_LR$noise, null)
  expect_equal(null, LR, tolerance = 1e-6)
  expect_gt(mean(null == 0), 0.5)
  for (j in 1:3) {
    lr <- res$table$LR[j]
    expect_equal(res$table$P[j], (1 + sum(null >= lr - 1e-8 * max(1, lr))) / 41, tolerance = 1e-12)
  }
  # LR and its P do not depend on the trait's mean or scale.
  expect_equal(res$table$LR[3], res$table$LR[1], tolerance = 1e-6)
  expect_identical(res$table$P[3], res$table$P[1])
  expect_identical(res$table$P_chisq, pchisq(res$table$LR, 1, lower.tail = FALSE))
  expect_identical(res$table$P_mixture, ifelse(res$table$LR > 0, res$table$P_chisq / 2, 1))
  # Chunks of simulations (a small memory budget) give the same result.
  set.seed(4)
  small <- phylo_signal(tree, X, method = "lambda", nsim = 40, lambda_test = "bootstrap",
                        memory_mb = 0.02)
  expect_identical(small, res)
})

test_that("the lambda bootstrap gives the same P on future workers", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  tree <- example_tree()
  x <- stats::setNames(example_traits()$body_size, rownames(example_traits()))
  set.seed(9)
  one <- phylo_signal(tree, x, method = "lambda", nsim = 60, memory_mb = 0.05)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(9)
  two <- phylo_signal(tree, x, method = "lambda", nsim = 60, memory_mb = 0.05)
  expect_identical(two, one)
  expect_identical(runif(1), {set.seed(9); phylo_signal(tree, x, method = "lambda", nsim = 60); runif(1)})
})

test_that("lambda_test chooses the P; auto bootstraps small runs only", {
  tree <- example_tree()
  x <- stats::setNames(example_traits()$body_size, rownames(example_traits()))
  set.seed(1)
  expect_identical(phylo_signal(tree, x, method = "lambda", nsim = 99)$test, "bootstrap")
  big <- phylo_signal(tree, x, method = "lambda", nsim = 5000)
  expect_identical(big$test, "chisq")
  expect_identical(big$table$P, big$table$P_chisq)
  expect_true(is.na(big$table$MCSE_P) && is.null(big$null_LR) && is.null(big$nsim))
  expect_error(phylo_signal(tree, x, method = "lambda", lambda_test = "exact"),
               "lambda_test must be \"auto\" or \"bootstrap\" or \"chisq\".", fixed = TRUE)
})

test_that("logLik() returns the ML fit or the lambda = 0 model", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  fit <- phylo_signal(tree, traits, method = "lambda", lambda_test = "chisq")
  ll <- logLik(fit, "mixed")
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), fit$table$logLik[2])
  expect_identical(c(attr(ll, "df"), attr(ll, "nobs")), c(3L, 64L))
  expect_identical(attr(ll, "method"), "ML")
  ll0 <- logLik(fit, 1, null = TRUE)
  expect_identical(c(as.numeric(ll0), attr(ll0, "df")), c(fit$table$logLik0[1], 2))
  expect_equal(AIC(ll), -2 * fit$table$logLik[2] + 6, tolerance = 1e-12)
  skip_if_not_installed("geiger")
  x <- stats::setNames(traits$body_size, rownames(traits))
  peer <- geiger::fitContinuous(tree, x, model = "lambda")$opt
  expect_equal(as.numeric(logLik(fit)), peer$lnL, tolerance = 1e-6)
  expect_equal(AIC(logLik(fit)), peer$aic, tolerance = 1e-6)
  expect_error(logLik(phylo_signal(tree, traits, nsim = 9)),
               "logLik() needs a fit of Pagel's lambda (method = \"lambda\"); K has no likelihood.",
               fixed = TRUE)
})

test_that("tied sister tips and two-peaked likelihoods are said in the result and the print", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2);")
  x <- c(a = 1, b = 1, c = 3, d = 0, e = 2)
  res <- phylo_signal(tree, x, method = "lambda")
  expect_identical(res$table$status, paste(
    "unbounded: the likelihood grows without limit as lambda approaches upper (2), where the",
    "terminal branches of sister tips a and b vanish and their values are identical"))
  expect_true(is.na(res$table$lambda) && is.na(res$table$LR) && is.na(res$table$P))
  expect_identical(res$table$logLik, Inf)
  expect_output(print(res), "sister tips a and b", fixed = TRUE)
  # A 10-tip coalescent tree whose trait has peaks at 0.33 and near upper.
  set.seed(477)
  tree <- ape::rcoal(10)
  y <- rnorm(10) + drop(t(chol(ape::vcv(tree))) %*% rnorm(10))
  names(y) <- tree$tip.label
  two <- phylo_signal(tree, y, method = "lambda", lambda_test = "chisq")
  expect_identical(two$table$peaks, 2L)
  expect_gte(two$table$LR, 0)
  expect_output(print(two), "likelihood with more than one peak on [0, upper] (the highest is reported): 'y'",
                fixed = TRUE)
})

test_that("the result table equals the one built trait by trait", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$body_size[1:4] <- NA
  traits$mixed[c(2, 9)] <- NA
  traits$copy <- traits$body_size * 2
  traits$empty_pattern <- traits$mixed + 1
  traits$empty_pattern[10] <- NA
  se <- traits
  se[] <- 0.05
  # Sister tips with equal values on an ultrametric tree: lambda's
  # likelihood has no maximum, and that trait's row says so.
  tied_tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2);")
  tied <- data.frame(y = c(1, 1, 3, 0, 2), z = c(0.5, 2, NA, 1, 3), row.names = letters[1:5])
  cases <- list(
    list(tree, traits, method = "K", nsim = 19),
    list(tree, traits, method = "K", nsim = 19, keep_sims = FALSE),
    list(tree, traits, method = "K", nsim = 19, se = se),
    list(tree, traits, method = "lambda", nsim = 9, lambda_test = "bootstrap"),
    list(tree, traits, method = "lambda", se = se),
    list(tied_tree, tied, method = "lambda", lambda_test = "chisq")
  )
  real <- get("assemble_signal", envir = asNamespace("tarnwick"))
  for (case in cases) {
    seen <- NULL
    with_binding("assemble_signal", function(...) {
      seen <<- list(...)
      real(...)
    }, suppressMessages(do.call(phylo_signal, case)))
    expected <- do.call(rowwise_signal_table, seen)
    expect_identical(do.call(real, seen), expected, info = paste(case$method, length(case)))
  }
})

test_that("every Monte Carlo P reports its MCSE by one rule and prints '-' at its floor", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  # The binomial error of the share of draws that reached the observed.
  rule <- function(P, nsim) {
    q <- (round(P * (nsim + 1)) - 1) / nsim
    ifelse(q > 0 & q < 1, sqrt(nsim * q * (1 - q)) / (nsim + 1), 0)
  }
  set.seed(1)
  fits <- list(K = phylo_signal(tree, traits, nsim = 19),
               lambda = phylo_signal(tree, traits, method = "lambda", nsim = 19,
                                     lambda_test = "bootstrap"),
               Kmult = phylo_signal(tree, traits, method = "Kmult", nsim = 19))
  for (name in names(fits)) {
    tab <- fits[[name]]$table
    expect_equal(tab$MCSE_P, rule(tab$P, 19), tolerance = 1e-15, info = name)
    # Body size has strong signal: no draw reaches it.
    expect_identical(tab$P[1], 1 / 20, info = name)
    shown <- capture.output(print(fits[[name]]))
    # Body size's row (the one row of K_mult, labelled by the argument).
    row <- shown[grepl("^ *(body_size|traits) +[0-9]", shown)]
    expect_length(row, 1L)
    expect_match(row, " -( |$)", info = name)
    expect_true(any(startsWith(shown, "  MCSE_P '-': P is at its floor 1/(nsim + 1)")), info = name)
  }
})
