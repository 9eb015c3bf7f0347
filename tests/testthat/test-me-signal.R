# K and lambda with measurement error: the pruning likelihood against dense
# algebra, the fits against phytools::phylosig(se =) and dense searches, the
# permutation null, se = 0, scale invariance and the checks of `se`.

test_that("the pruning likelihood equals the dense one at several (lambda, sigma2)", {
  for (fx in list(me_fixture(20, 1), me_fixture(30, 2, ultrametric = TRUE))) {
    tree <- ape::di2multi(fx$tree, tol = 0.08)  # polytomies too
    se <- fx$se
    se[3] <- 0
    compiled <- tw_call("compile_tree_cpp", tree$edge, tree$edge.length,
                                   length(tree$tip.label))
    x <- fx$x[tree$tip.label]
    for (pt in list(c(1, 1), c(0.4, 0.3), c(0, 2.5), c(0.9, 1e-3), c(1, 50))) {
      got <- tw_call("me_loglik_cpp", compiled, x, se[tree$tip.label], pt[1], pt[2])
      expect_equal(got$logLik, me_dense_loglik(tree, x, se, pt[1], pt[2]), tolerance = 1e-10)
      # The pass with derivatives in sigma2 (the rate search's Newton steps
      # and bounds) against central differences of the dense likelihood.
      h <- 1e-4 * pt[2]
      at <- vapply(pt[2] + c(-h, 0, h), function(s) me_dense_loglik(tree, x, se, pt[1], s), 0)
      expect_equal(got$logLik_d, got$logLik, tolerance = 1e-12)
      expect_equal(got$d_logLik, (at[3] - at[1]) / (2 * h), tolerance = 1e-6)
      expect_equal(got$d2_logLik, (at[3] - 2 * at[2] + at[1]) / h^2, tolerance = 1e-4)
    }
  }
})

test_that("K with error: the ML rate, logLik and K agree with dense algebra and phytools", {
  for (seed in 1:3) {
    fx <- me_fixture(25 + 5 * seed, seed)
    res <- phylo_signal(fx$tree, fx$x, se = fx$se, nsim = 9)$table
    n <- length(fx$x)
    ref <- me_dense_rate(fx$tree, fx$x, fx$se)
    expect_equal(res$logLik, ref$objective, tolerance = 1e-10)
    expect_equal(res$sigma2, ref$maximum * n / (n - 1), tolerance = 1e-6)
    expect_equal(res$K, me_dense_k(fx$tree, fx$x, fx$se, res$sigma2), tolerance = 1e-10)
    skip_if_not_installed("phytools")
    # phytools' optimize() stops within about 1e-4 of the rate in absolute
    # terms: on values and errors 100 times larger that is a small relative
    # error (K does not change with the scale; the rate scales by 1e4).
    peer <- phytools::phylosig(fx$tree, 100 * fx$x, se = 100 * fx$se)
    expect_true(res$logLik - n * log(100) >= peer$logL - 1e-8)
    expect_equal(res$sigma2 * 1e4, peer$sig2, tolerance = 1e-5)
    expect_equal(res$K, peer$K, tolerance = 1e-5)
  }
})

test_that("tied sister tips without error make the lambda likelihood unbounded, as without se", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2);")
  x <- c(a = 1, b = 1, c = 3, d = 0, e = 2)
  plain <- phylo_signal(tree, x, method = "lambda")$table
  # a and b vanish at upper = 2: unbounded while neither has an error.
  cases <- list(list(se = c(a = 0, b = 0, c = 0.1, d = 0.1, e = 0.1), unbounded = TRUE),
                list(se = c(a = 0, b = 0, c = 0, d = 0, e = 0.1), unbounded = TRUE),
                list(se = c(a = 0.1, b = 0, c = 0, d = 0.1, e = 0.1), unbounded = FALSE))
  for (case in cases) {
    res <- phylo_signal(tree, x, method = "lambda", se = case$se)$table
    if (case$unbounded) {
      expect_identical(res$status, plain$status)
      expect_identical(res$logLik, Inf)
      expect_true(is.na(res$lambda) && is.na(res$P))
    } else {
      expect_identical(res$status, "ok")
      # Bounded: the fit is at least the dense profile anywhere on [0, upper].
      dense <- vapply(seq(0, 2, by = 0.05), function(l) {
        optimize(function(s) me_dense_loglik(tree, x, case$se, l, s), c(0, 50), maximum = TRUE)$objective
      }, 0)
      expect_true(is.finite(res$logLik) && res$logLik >= max(dense) - 1e-8)
    }
  }
  # A clade scan with errors says it as the scan without them.
  big <- ape::read.tree(text = paste0("(((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2):1,",
                                      "((f:1,g:1):1,(h:1.5,i:1.5):0.5,j:2):1);"))
  y <- c(a = 1, b = 1, c = 3, d = 0, e = 2, f = 1, g = 1.4, h = 3, i = 0, j = 2)
  nodes <- c(ape::getMRCA(big, c("a", "e")), ape::getMRCA(big, c("f", "j")))
  without <- clade_signal(big, y, method = "lambda", nodes = nodes, min_tips = 3)
  with <- clade_signal(big, y, method = "lambda", nodes = nodes, min_tips = 3,
                       se = c(a = 0, b = 0, c = 0.1, d = 0.1, e = 0.1, f = 0.1, g = 0.1, h = 0.1, i = 0.1, j = 0.1))
  expect_identical(with$table$status, c("unbounded", "ok"))
  expect_identical(with$table$message[1], without$table$message[1])
})

test_that("tips without error that one mean fits make the likelihood unbounded as sigma2 -> 0", {
  tree <- ape::read.tree(text = "((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2);")
  x <- c(a = 1, b = 2, c = 3, d = 0, e = 2)
  # b and e are not sisters: no lambda makes their covariance singular.
  cases <- list(list(se = c(a = 0.1, b = 0, c = 0.1, d = 0.2, e = 0.1), exact = "'b' has"),
                list(se = c(a = 0.1, b = 0, c = 0.1, d = 0.2, e = 0), exact = "'b', 'e' have"),
                list(se = c(a = 0.1, b = 0, c = 0, d = 0.2, e = 0.1), exact = NULL))
  for (case in cases) {
    # The dense likelihood near sigma2 = 0: it rises without limit (as
    # -log(sigma2) / 2 per exact tip) when one mean fits the exact tips,
    # and falls when it cannot.
    near0 <- vapply(c(1e-6, 1e-10), function(s) me_dense_loglik(tree, x, case$se, 1, s), 0)
    expect_identical(near0[2] > near0[1], !is.null(case$exact))
    lam <- phylo_signal(tree, x, method = "lambda", se = case$se)$table
    if (is.null(case$exact)) {
      expect_identical(lam$status, "ok")
      expect_no_warning(k <- phylo_signal(tree, x, se = case$se, nsim = 9)$table)
      ref <- me_dense_rate(tree, x, case$se)
      expect_equal(k$logLik, ref$objective, tolerance = 1e-10)
      next
    }
    why <- paste0("the likelihood grows without limit as sigma2 approaches 0: species ", case$exact,
                  if (grepl("have", case$exact)) " no measurement error (se = 0) and identical values" else
                    " no measurement error (se = 0)",
                  ", which the mean fits exactly while the others keep their errors")
    expect_identical(lam$status, paste("unbounded:", why))
    expect_identical(lam$logLik, Inf)
    expect_true(is.na(lam$lambda) && is.na(lam$P))
    expect_warning(k <- phylo_signal(tree, x, se = case$se, nsim = 9)$table,
                   paste0("trait 'x': ", why, "; K with se is NA. Give those species their standard ",
                          "errors, or fit without se."), fixed = TRUE)
    expect_true(is.na(k$K) && is.na(k$P) && identical(k$logLik, Inf))
  }
})

test_that("the rate is the higher of two maxima of its profile", {
  # Errors spread over four orders of magnitude: a small rate lets the
  # errors explain most tips, a large one lets the tree explain them; the
  # search from the star-tree rate climbs to the lower maximum.
  set.seed(235)
  n <- sample(4:12, 1)
  tree <- ape::rtree(n)
  tree$edge.length <- tree$edge.length^3
  x <- stats::setNames(rnorm(n) * exp(rnorm(n, 0, 2)), tree$tip.label)
  se <- stats::setNames(exp(rnorm(n, 0, 2)), tree$tip.label)
  rates <- exp(seq(log(1e-3), log(1e5), length.out = 400))
  profile <- vapply(rates, function(s) me_dense_loglik(tree, x, se, 1, s), 0)
  peaks <- which(diff(sign(diff(profile))) < 0) + 1
  expect_length(peaks, 2L)
  best <- optimize(function(v) me_dense_loglik(tree, x, se, 1, exp(v)),
                   log(rates[peaks[which.max(profile[peaks])] + c(-1, 1)]), maximum = TRUE, tol = 1e-12)
  expect_gt(best$objective - min(profile[peaks]), 1)
  res <- phylo_signal(tree, x, se = se, nsim = 9)$table
  expect_equal(res$logLik, best$objective, tolerance = 1e-10)
  expect_equal(res$sigma2 * (n - 1) / n, exp(best$maximum), tolerance = 1e-6)
  lam <- phylo_signal(tree, x, se = se, method = "lambda")$table
  expect_gte(lam$logLik, best$objective - 1e-9)
})

test_that("K's shuffles move each species' value with its error, reproducibly for any thread count", {
  fx <- me_fixture(15, 4)
  X <- cbind(a = fx$x, b = rev(fx$x))
  S <- cbind(a = fx$se, b = fx$se[rev(names(fx$se))])
  set.seed(11)
  one <- phylo_signal(fx$tree, X, se = S, nsim = 6)
  set.seed(11)
  two <- phylo_signal(fx$tree, X, se = S, nsim = 6, threads = 2)
  set.seed(11)
  chunked <- phylo_signal(fx$tree, X, se = S, nsim = 6, progress = TRUE)
  expect_identical(two$table, one$table)
  expect_identical(two$sims, one$sims)
  expect_identical(chunked$sims, one$sims)
  expect_identical(phylo_signal(fx$tree, X, method = "lambda", se = S, threads = 2),
                   phylo_signal(fx$tree, X, method = "lambda", se = S))
  set.seed(11)
  x <- fx$x[fx$tree$tip.label]
  se <- fx$se[fx$tree$tip.label]
  n <- length(x)
  for (s in 1:6) {
    row <- me_next_shuffle(n)
    xs <- stats::setNames(x[row], names(x))
    ss <- stats::setNames(se[row], names(x))
    rate <- me_dense_rate(fx$tree, xs, ss)$maximum * n / (n - 1)
    expect_equal(one$sims$a[s + 1], me_dense_k(fx$tree, xs, ss, rate), tolerance = 1e-6)
  }
  expect_equal(one$table$P, unname(vapply(one$sims, function(k) mean(k >= k[1] - 1e-12), 0)))
})

test_that("lambda with error reaches the dense profile optimum and never falls below phytools", {
  for (case in list(list(n = 30, seed = 5, ultra = FALSE), list(n = 40, seed = 6, ultra = TRUE))) {
    fx <- me_fixture(case$n, case$seed, case$ultra)
    res <- phylo_signal(fx$tree, fx$x, method = "lambda", se = fx$se, profile_points = 51)
    row <- res$table
    profile <- function(l) me_dense_rate(fx$tree, fx$x, fx$se, l)$objective
    dense <- optimize(profile, c(0, row$upper), maximum = TRUE, tol = 1e-9)
    best <- max(dense$objective, profile(0), profile(row$upper))
    expect_true(row$logLik >= best - 1e-7)
    expect_equal(row$logLik0, profile(0), tolerance = 1e-9)
    expect_equal(row$LR, 2 * (row$logLik - row$logLik0), tolerance = 1e-12)
    expect_equal(row$sigma2, me_dense_rate(fx$tree, fx$x, fx$se, row$lambda)$maximum,
                 tolerance = 1e-6)
    prof <- res$profiles$x
    expect_true(all(prof$logLik <= row$logLik + 1e-9))
    at <- prof$lambda[c(2, 10)]
    expect_equal(prof$logLik[c(2, 10)], vapply(at, profile, 0), tolerance = 1e-9)
    skip_if_not_installed("phytools")
    set.seed(2)
    peer <- phytools::phylosig(fx$tree, fx$x, method = "lambda", se = fx$se, test = TRUE)
    expect_true(row$logLik >= peer$logL - 1e-8)
    expect_true(row$logLik0 >= peer$logL0 - 1e-8)
    if (abs(row$logLik - peer$logL) < 1e-4) expect_lt(abs(row$lambda - peer$lambda), 1e-2)
  }
})

test_that("se = 0 everywhere gives exactly the fits without error", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  zero <- traits
  zero[] <- 0
  for (method in c("K", "lambda")) {
    set.seed(4)
    plain <- phylo_signal(tree, traits, method = method, nsim = 99)
    set.seed(4)
    expect_identical(phylo_signal(tree, traits, method = method, nsim = 99, se = zero), plain)
  }
})

test_that("multiplying traits and errors together changes only the rate and the log-likelihood", {
  fx <- me_fixture(30, 7)
  c <- 1000
  n <- length(fx$x)
  for (method in c("K", "lambda")) {
    set.seed(9)
    a <- phylo_signal(fx$tree, fx$x, method = method, se = fx$se, nsim = 49)$table
    set.seed(9)
    b <- phylo_signal(fx$tree, fx$x * c, method = method, se = fx$se * c, nsim = 49)$table
    same <- intersect(c("K", "P", "lambda", "LR"), names(a))
    for (col in same) expect_equal(b[[col]], a[[col]], tolerance = 1e-7)
    expect_equal(b$sigma2, a$sigma2 * c^2, tolerance = 1e-7)
    expect_equal(b$logLik, a$logLik - n * log(c), tolerance = 1e-9)
  }
})

test_that("missing values drop the species of that trait only, value and error alike", {
  fx <- me_fixture(20, 8)
  X <- cbind(a = fx$x, b = fx$x^2)
  S <- cbind(a = fx$se, b = fx$se)
  X[c(2, 5), "b"] <- NA
  S[c(2, 5), "b"] <- NA
  res <- phylo_signal(fx$tree, X, method = "lambda", se = S)$table
  keep <- !is.na(X[, "b"])
  alone <- phylo_signal(ape::keep.tip(fx$tree, rownames(X)[keep]), X[keep, "b"],
                        method = "lambda", se = S[keep, "b"])$table
  expect_equal(res$logLik[2], alone$logLik, tolerance = 1e-12)
  expect_equal(res$n, c(20L, 18L))
})

test_that("bad standard errors are refused with messages that name the fix", {
  fx <- me_fixture(10, 9)
  X <- cbind(a = fx$x, b = -fx$x)
  S <- cbind(a = fx$se, b = fx$se)
  with <- function(i, j, v) { S[i, j] <- v; S }
  sp <- rownames(S)[3]
  cases <- list(
    list(se = with(3, 1, -0.1), msg = paste0("se has negative standard errors for trait 'a' (species '", sp,
                                             "'); standard errors are at least 0.")),
    list(se = with(3, 2, Inf), msg = paste0("se has infinite or NaN standard errors for trait 'b' (species '",
                                            sp, "'); standard errors must be finite.")),
    list(se = with(3, 1, NA), msg = paste0("se has no standard error for trait 'a' of species '", sp,
                                           "' whose value is observed; give one for every observed ",
                                           "value (0 for a value known without error).")),
    list(se = S[-3, ], msg = paste0("se has no standard error for trait 'a' of species '", sp,
                                    "' whose value is observed; give one for every observed ",
                                    "value (0 for a value known without error).")),
    list(se = S[, "a", drop = FALSE], msg = "se has no column for trait 'b'; give se the column names of traits."),
    list(se = fx$se, msg = paste0("se is a vector but traits has 2 columns; give se as a matrix or data ",
                                  "frame shaped like traits (one column of standard errors per trait).")),
    list(se = unname(S), msg = "se has no row names; name the rows by tip label (rownames(se) <- tree$tip.label if they are in tip order)."),
    list(se = as.data.frame(ifelse(S > 0, "x", "y")), msg = "se must be numeric; 'a', 'b' are not.")
  )
  for (case in cases) {
    for (method in c("K", "lambda")) {
      expect_error(phylo_signal(fx$tree, X, method = method, se = case$se, nsim = 9), case$msg, fixed = TRUE)
    }
  }
  expect_error(phylo_signal(fx$tree, fx$x, se = unname(fx$se)),
               "se has no names; name it by tip label (names(se) <- tree$tip.label if it is in tip order).",
               fixed = TRUE)
})

test_that("clade_signal with se gives each clade the whole-tree fit on its crown", {
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  tree <- example_tree()
  X <- example_traits()[c("body_size", "mixed")]
  X$mixed[3] <- NA
  set.seed(6)
  S <- X
  S[] <- runif(length(S[[1]]) * 2, 0.05, 0.3)
  for (method in c("K", "lambda")) {
    set.seed(1)
    res <- clade_signal(tree, X, method = method, min_tips = 6, max_tips = 20, se = S,
                        nsim = if (method == "K") 19 else NULL, signal_test = method == "lambda")
    # Each clade on its stream, trait by trait: the order the shuffles are
    # drawn in.
    streams <- item_streams(1, nrow(res$clades))
    for (r in seq_len(nrow(res$table))) {
      row <- res$table[r, ]
      if (row$trait == res$traits[1]) assign(".Random.seed", streams[[row$clade]], envir = globalenv())
      crown <- res$crowns[[row$clade]]
      x <- stats::setNames(X[crown$tip.label, row$trait], crown$tip.label)
      s <- stats::setNames(S[crown$tip.label, row$trait], crown$tip.label)
      whole <- phylo_signal(crown, x, method = method, nsim = 19, se = s)$table
      expect_equal(row$estimate, whole[[method]], tolerance = 1e-12)
      expect_equal(row$P, whole$P, tolerance = 1e-12)
    }
  }
  expect_error(clade_signal(tree, X, method = "D", se = S),
               "se (standard errors of species means) applies to K and lambda, not to D.", fixed = TRUE)
  # The heterogeneity null has no errors: refused, rather than a P that
  # silently dropped them; errors of 0 everywhere are the fit without error.
  expect_error(clade_heterogeneity(res, nsim = 9),
               paste0("x was made with standard errors (se); clade_heterogeneity() calibrates its null by ",
                      "simulating traits without measurement error, so its P would ignore them. Test the ",
                      "clades of clade_signal() without se, or compare their estimates with their own ",
                      "permutation P values."), fixed = TRUE)
  S[] <- 0
  zero <- clade_signal(tree, X, method = "lambda", min_tips = 6, max_tips = 20, se = S)
  expect_s3_class(clade_heterogeneity(zero, nsim = 9), "tarnwick_clade_heterogeneity")
})

test_that("a tree set with se gives each tree the fit of that tree alone", {
  fx <- me_fixture(20, 3)
  trees <- structure(list(fx$tree, ape::rtree(20, tip.label = fx$tree$tip.label)), class = "multiPhylo")
  res <- phylo_signal(trees, fx$x, method = "lambda", se = fx$se)
  for (i in 1:2) {
    alone <- phylo_signal(trees[[i]], fx$x, method = "lambda", se = fx$se)$table
    expect_equal(res$table[i, c("lambda", "logLik", "P", "sigma2")],
                 alone[c("lambda", "logLik", "P", "sigma2")], tolerance = 1e-12, ignore_attr = TRUE)
  }
})
