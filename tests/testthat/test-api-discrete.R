# ancestral_states(), phylo_delta() and phylo_d() against ape::ace and
# caper::phylo.d on the same data, the infinite-rate endpoint, and chunked D.

test_that("Mk fits agree with ape::ace: logLik and rates, marginal states of symmetric models", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$diet_state, rownames(traits))
  for (model in c("ER", "SYM", "ARD")) {
    fit <- ancestral_states(tree, x, model)
    # ape's standard errors warn on boundary rates; only the fit matters here.
    peer <- suppressWarnings(
      ape::ace(factor(x[tree$tip.label]), tree, type = "discrete", model = model))
    # Both maximise the same likelihood; ape's nlminb stops at its own tolerance.
    expect_lt(abs(fit$logLik - peer$loglik), 1e-6)
    expect_equal(unname(fit$rates), peer$rates, tolerance = 1e-3)
    expect_equal(fit$AIC, -2 * peer$loglik + 2 * length(peer$rates), tolerance = 1e-6)
    if (model != "ARD") {
      expect_lt(max(abs(fit$lik.anc - peer$lik.anc)), 1e-6)
      expect_identical(rownames(fit$lik.anc), as.character(64 + 1:63))
    }
  }
  # A custom pattern: one rate between states 1 and 2, another for the rest.
  custom <- matrix(c(0, 1, 2, 1, 0, 2, 2, 2, 0), 3)
  fit <- ancestral_states(tree, x, custom)
  peer <- suppressWarnings(
    ape::ace(factor(x[tree$tip.label]), tree, type = "discrete", model = custom))
  expect_lt(abs(fit$logLik - peer$loglik), 1e-6)
  # Character and factor states give the same fit as integer codes.
  letters_x <- stats::setNames(c("a", "b", "c")[x], names(x))
  expect_identical(ancestral_states(tree, letters_x)$logLik, ancestral_states(tree, x)$logLik)
  expect_identical(colnames(ancestral_states(tree, factor(letters_x))$lik.anc), c("a", "b", "c"))
})

test_that("an infinite equal rate means instantaneous mixing, and delta goes on from it", {
  tree <- example_tree()
  # Sister tips always differ: no rate explains the data better than mixing.
  n <- length(tree$tip.label)
  set.seed(3)
  x <- named(sample(1:3, n, replace = TRUE), tree)
  fit <- ancestral_states(tree, x)
  expect_identical(fit$endpoint, "independent")
  expect_identical(unname(fit$rates), Inf)
  expect_true(all(fit$lik.anc == 1 / 3))
  # The likelihood of independent tips with uniform state probabilities.
  expect_equal(fit$logLik, n * log(1 / 3) + log(3), tolerance = 1e-10)
  set.seed(4)
  d <- phylo_delta(tree, x, sim = 400, burn = 20, thin = 2)
  expect_true(is.finite(d$delta) && d$delta < 0.1)
  expect_identical(d$endpoint, "independent")
})

test_that("delta follows from the marginal states of ancestral_states", {
  tree <- example_tree()
  x <- stats::setNames(example_traits()$diet_state, rownames(example_traits()))
  control <- delta_control(sim = 1000, burn = 100, thin = 5)
  set.seed(9)
  d <- phylo_delta(tree, x, control = control)
  probs <- ancestral_states(tree, x)$lik.anc
  set.seed(9)
  direct <- tw_call("delta_mcmc_cpp", unname(probs), 0.1, 0.5, 1000L, 5L, 100L, 2L, TRUE)
  expect_identical(d$delta, direct$delta)
  expect_identical(d$alpha_chain, direct$alpha_chain)
  expect_identical(d$diagnostics, tw_call("delta_diagnostics_cpp", direct$alpha_chain,
                                          direct$beta_chain))
  # The same settings given one by one.
  set.seed(9)
  expect_identical(phylo_delta(tree, x, sim = 1000, burn = 100, thin = 5)$delta, d$delta)
})

test_that("D agrees with caper::phylo.d in distribution", {
  skip_if_not_installed("caper")
  tree <- example_tree()
  traits <- example_traits()
  set.seed(1)
  d <- phylo_d(tree, traits["habitat_binary"], nsim = 2000)
  frame <- data.frame(species = rownames(traits), hb = traits$habitat_binary)
  set.seed(2)
  peer <- caper::phylo.d(frame, tree, names.col = species, binvar = hb, permut = 2000)
  expect_equal(d$observed, unname(peer$Parameters$Observed), tolerance = 1e-10)
  # Means of two independent samples of 2000: within 4 joint standard errors.
  se <- function(a, b) 4 * sqrt(stats::var(a) / length(a) + stats::var(b) / length(b))
  expect_lt(abs(d$mean_random - mean(peer$Permutations$random)),
            se(d$random, peer$Permutations$random))
  expect_lt(abs(d$mean_brownian - mean(peer$Permutations$brownian)),
            se(d$brownian, peer$Permutations$brownian))
  expect_gt(suppressWarnings(stats::ks.test(d$brownian, peer$Permutations$brownian)$p.value), 1e-3)
  expect_gt(suppressWarnings(stats::ks.test(d$random, peer$Permutations$random)$p.value), 1e-3)
  expect_lt(abs(d$D - peer$DEstimate), 0.1)
  # D from its definition, one place for the formula.
  expect_identical(d$D, (d$observed - mean(d$brownian)) / (mean(d$random) - mean(d$brownian)))
})

test_that("D in chunks, with threads, equals one call under one seed", {
  tree <- example_tree()
  x <- example_traits()["habitat_binary"]
  old <- options(cli.progress_show_after = Inf)
  on.exit(options(old))
  runs <- lapply(list(list(1L, FALSE), list(2L, FALSE), list(1L, TRUE)), function(a) {
    set.seed(6)
    phylo_d(tree, x, nsim = 5700, threads = a[[1]], progress = a[[2]])
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
  # The same trait as TRUE/FALSE is the same 0/1 trait.
  set.seed(6)
  as_logical <- phylo_d(tree, stats::setNames(x$habitat_binary == 1, rownames(x)), nsim = 5700)
  expect_identical(as_logical$D, runs[[1]]$D)
  expect_identical(as_logical$random, runs[[1]]$random)
})
