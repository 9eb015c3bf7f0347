# phylo_delta(): the randomisation test of delta (shuffled tip states on
# their own streams), trees it refuses or reads, and delta_control() checks.

delta_fixture <- function() {
  tree <- example_tree()
  traits <- example_traits()
  list(tree = tree, x = stats::setNames(traits$diet_state, rownames(traits)))
}

test_that("each null delta is delta of one shuffle of the tip states, and P counts them", {
  f <- delta_fixture()
  settings <- list(sim = 600, burn = 50, thin = 5)
  set.seed(21)
  fit <- do.call(phylo_delta, c(list(f$tree, f$x, nsim = 4), settings))
  # By hand: the observed fit draws first, then one draw of the caller's
  # generator seeds the shuffles' streams; each shuffle permutes the tip
  # states with sample.int and refits with the same settings.
  set.seed(21)
  alone <- do.call(phylo_delta, c(list(f$tree, f$x, nsim = 0), settings))
  expect_identical(fit$delta, alone$delta)
  expect_identical(fit$diagnostics, alone$diagnostics)
  streams <- tarnwick:::replicate_streams(4)
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  tips <- f$tree$tip.label
  by_hand <- vapply(streams, function(s) {
    assign(".Random.seed", s, envir = globalenv())
    shuffled <- stats::setNames(f$x[tips][sample.int(length(tips))], tips)
    # Some shuffles repair entropy roundoff; the test keeps such fits too.
    suppressWarnings(do.call(phylo_delta, c(list(f$tree, shuffled, nsim = 0), settings))$delta)
  }, 0)
  expect_identical(fit$null, by_hand)
  count <- sum(by_hand >= fit$delta)
  expect_identical(fit$P, (count + 1) / 5)
  q <- count / 4
  expect_identical(fit$MCSE_P, sqrt(4 * q * (1 - q)) / 5)
  expect_identical(c(fit$nsim, fit$n_failed), c(4L, 0L))
  expect_identical(alone$P, NA_real_)
  expect_null(do.call(phylo_delta, c(list(f$tree, f$x, nsim = 3, keep_sims = FALSE),
                                     settings))$null)
})

test_that("the test does not depend on the plan, the chunks or the caller's generator kind", {
  skip_if_not_installed("future.apply")
  f <- delta_fixture()
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  RNGkind("Mersenne-Twister")
  run <- function(...) {
    set.seed(5)
    fit <- phylo_delta(f$tree, f$x, sim = 300, burn = 20, thin = 3, nsim = 7, ...)
    list(null = fit$null, P = fit$P, kind = RNGkind(), after = stats::runif(1))
  }
  base <- run()
  # A progress bar runs the shuffles in chunks, one per step of the bar.
  expect_identical(suppressMessages(run(progress = TRUE)), base)
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), base)
  future::plan(future::sequential)
  RNGkind("L'Ecuyer-CMRG")
  other <- run()
  expect_identical(other$kind[1], "L'Ecuyer-CMRG")
  expect_false(identical(other$null, base$null))
  # A session that has not drawn yet keeps its generator kind.
  RNGkind("Mersenne-Twister")
  rm(".Random.seed", envir = globalenv())
  phylo_delta(f$tree, f$x, sim = 300, burn = 20, thin = 3, nsim = 2)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("shuffles run on future workers when the package comes from a private library", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("processx")
  skip_on_cran()
  out <- run_with_private_library(c(
    "set.seed(1)",
    "tree <- ape::rcoal(12, tip.label = paste0('t', 1:12))",
    "x <- setNames(rep(1:3, 4), paste0('t', 1:12))",
    "here <- phylo_delta(tree, x, sim = 200, burn = 10, thin = 2, nsim = 6)$null",
    "future::plan(future::multisession, workers = 2)",
    "set.seed(1)",
    "tree <- ape::rcoal(12, tip.label = paste0('t', 1:12))",
    "there <- phylo_delta(tree, x, sim = 200, burn = 10, thin = 2, nsim = 6)$null",
    "cat(identical(here, there), all(is.finite(there)), '\\n')"))
  expect_identical(out$status, 0L, info = out$stderr)
  expect_identical(trimws(out$stdout), "TRUE TRUE")
})

test_that("replicates get the same streams whatever the rounds they run in", {
  draw <- function(i) stats::runif(1) * 2^i
  set.seed(9)
  whole <- tarnwick:::run_replicates(10, draw)
  after <- stats::runif(1)
  for (args in list(list(chunk = 3L), list(show = TRUE, seconds = 0), list(chunk = 1L))) {
    set.seed(9)
    expect_identical(suppressMessages(do.call(tarnwick:::run_replicates, c(list(10, draw), args))),
                     whole)
    expect_identical(stats::runif(1), after)
  }
  set.seed(9)
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()), add = TRUE)
  expect_identical(whole / 2^(1:10), vapply(tarnwick:::replicate_streams(10), function(s) {
    assign(".Random.seed", s, envir = globalenv())
    stats::runif(1)
  }, 0))
})

test_that("shuffles whose fit fails are left out of P and reported", {
  f <- delta_fixture()
  tree <- ape::reorder.phylo(f$tree, "postorder")
  # A rate index for two states given to a three-state character fails
  # every fit.
  control <- delta_control(model = matrix(c(0, 1, 1, 0), 2), sim = 200, burn = 10)
  expect_warning(
    out <- tarnwick:::delta_shuffle_test(tree, f$x[tree$tip.label], 3L, control, 1, 3L, 1L,
                                         FALSE),
    "3 of 3 shuffles of the tip states gave no delta (their fit failed); P counts the other 0.",
    fixed = TRUE)
  expect_identical(out[c("P", "MCSE_P", "n_failed")], list(P = NA_real_, MCSE_P = NA_real_,
                                                          n_failed = 3L))
  expect_identical(out$null, rep(NA_real_, 3))
  # Naturally: two sister tips on zero-length branches share a state, and
  # the shuffles that part them have no Mk fit.
  tree <- f$tree
  cherry <- which(tree$edge[, 2L] <= 2L)
  tree$edge.length[cherry] <- 0
  x <- f$x
  x[tree$tip.label[1:2]] <- x[tree$tip.label[1L]]
  set.seed(6)
  expect_warning(fit <- phylo_delta(tree, x, sim = 300, burn = 20, thin = 3, nsim = 20),
                 "shuffles of the tip states gave no delta (their fit failed)", fixed = TRUE)
  failed <- is.na(fit$null)
  expect_identical(fit$n_failed, sum(failed))
  expect_true(fit$n_failed > 0L && fit$n_failed < 20L)
  expect_identical(fit$P, (sum(fit$null[!failed] >= fit$delta) + 1) / (sum(!failed) + 1))
})

test_that("the P value is printed, tabled and carried to tree sets", {
  f <- delta_fixture()
  set.seed(8)
  fit <- phylo_delta(f$tree, f$x, sim = 300, burn = 20, thin = 3, nsim = 9)
  shown <- capture.output(print(fit))
  # No shuffle reached the observed delta: P is 1/10 and its MCSE would read 0.
  expect_identical(fit$P, 0.1)
  expect_identical(shown[4], paste("  P = 0.1 (at its floor 1/(nsim + 1)): share of 9 tip-state",
                                   "shuffles with delta >= observed"))
  # The entropy repair that the fit warns about is not hidden behind a
  # clean bill of health for the chains.
  fit$entropy_recovery <- list(below = 2L, above = 0L, maximum_correction = 2e-16, tolerance = 1e-12)
  fit$warning <- NA_character_
  expect_identical(utils::tail(capture.output(print(fit)), 2), c(
    "  node entropies: rounding error repaired in 2 row(s) before endpoint jitter (largest correction 2e-16, within the tolerance 1e-12)",
    "  chains: no convergence warning"))
  expect_identical(as.data.frame(fit)[c("P", "MCSE_P", "nsim")],
                   data.frame(P = fit$P, MCSE_P = fit$MCSE_P, nsim = 9L))
  expect_false(any(grepl("shuffles", capture.output(print(
    phylo_delta(f$tree, f$x, sim = 300, burn = 20, thin = 3, nsim = 0))))))
  trees <- structure(list(f$tree, f$tree), class = "multiPhylo")
  set.seed(8)
  set_fit <- phylo_delta(trees, f$x, sim = 300, burn = 20, thin = 3, nsim = 9)
  expect_identical(set_fit$statistic, list(stat = "delta", p = "P"))
  expect_true(all(set_fit$table$P > 0 & set_fit$table$P <= 1))
  expect_identical(set_fit$table$nsim, c(9L, 9L))
  # Settings are checked once, before any tree runs.
  expect_error(phylo_delta(trees, f$x, nsim = -1), "nsim must be a whole number of at least 0.",
               fixed = TRUE)
  withr::local_options(tarnwick.memory_mb = 1)
  expect_error(phylo_delta(f$tree, f$x, nsim = 2e5),
               paste0("the delta of 200,000 shuffles would need 2 MiB, more than the memory budget ",
                      "of 1 MiB (the option tarnwick.memory_mb); use a smaller nsim."), fixed = TRUE)
  expect_error(phylo_delta(trees, f$x, keep_sims = quote(stop("evaluated"))),
               "keep_sims must be TRUE or FALSE.", fixed = TRUE)
})

test_that("a tree without any positive branch length is refused", {
  f <- delta_fixture()
  flat <- f$tree
  flat$edge.length[] <- 0
  expect_error(phylo_delta(flat, f$x),
               paste0("tree has no branch of positive length (every edge.length is 0); no state ",
                      "can change on it, so delta is undefined. Give the tree its branch lengths ",
                      "(for example ape::compute.brlen(tree))."), fixed = TRUE)
  # Also when only the tips with data are left on zero-length branches.
  partly <- ape::read.tree(text = "((a:0,b:0):0,(c:0,d:0):0,e:1);")
  expect_error(phylo_delta(ape::multi2di(partly), c(a = 1, b = 2, c = 1, d = 2, e = NA)),
               "tree has no branch of positive length", fixed = TRUE)
})

test_that("delta reads polytomies and unrooted trees from their basal node, as the Mk fit does", {
  f <- delta_fixture()
  trees <- list(poly = ape::di2multi(f$tree, tol = 0.01), unrooted = ape::unroot(f$tree))
  expect_false(ape::is.binary(trees$poly))
  expect_false(ape::is.rooted(trees$unrooted))
  for (tree in trees) {
    set.seed(2)
    d <- phylo_delta(tree, f$x, sim = 500, burn = 20, thin = 5, nsim = 3)
    # One entropy per node as stored, from the Mk fit's marginal states.
    probs <- ancestral_states(tree, f$x)$lik.anc
    expect_identical(length(d$entropy), tree$Nnode)
    set.seed(2)
    direct <- tw_call("delta_mcmc_cpp", unname(probs), 0.1, 0.5, 500L, 5L, 20L, 2L, TRUE)
    expect_identical(d$delta, direct$delta)
    expect_true(all(is.finite(d$null)))
  }
  single <- ape::read.tree(text = "(((a:1,b:1):1):1,(c:1,d:1):1);")
  expect_error(phylo_delta(single, c(a = 1, b = 2, c = 1, d = 2)),
               paste0("tree has nodes with a single child; the Mk fit needs at least two children ",
                      "per node (remove them with ape::collapse.singles(tree))."), fixed = TRUE)
})

test_that("delta_control checks states, rate index matrices, seeds and counts", {
  cases <- list(
    list(quote(delta_control(states = c(1, NA))), "states must not contain NA."),
    list(quote(delta_control(states = c(1, 1.5))),
         "states must be whole-number codes when numeric (a discrete character has no fractional states)."),
    list(quote(delta_control(states = c("a", "b", "a"))),
         "states has 'a' more than once; give each state once."),
    list(quote(delta_control(states = "a")),
         "states must list at least two states (delta needs two observed states)."),
    list(quote(delta_control(states = list("a", "b"))),
         "states must be a vector of the character's states (character, factor, logical or whole-number codes)."),
    list(quote(delta_control(states = mean)),
         "states must be a vector of the character's states (character, factor, logical or whole-number codes)."),
    list(quote(delta_control(model = matrix(1, 2, 3))),
         "model must be a square rate index matrix with one row and column per state (at least 2); it is 2 x 3."),
    list(quote(delta_control(model = matrix(1, 1, 1))),
         "model must be a square rate index matrix with one row and column per state (at least 2); it is 1 x 1."),
    list(quote(delta_control(model = matrix("1", 2, 2))),
         "model must be a numeric rate index matrix (whole numbers, 0 for an impossible change)."),
    list(quote(delta_control(model = matrix(c(0, -1, 1, 0), 2))),
         "the rate index matrix must hold whole numbers >= 0 (0 for an impossible change)."),
    list(quote(delta_control(model = matrix(c(0, 1, 3, 0), 2))),
         "the rate index matrix must number its rates 1, 2, ... without gaps."),
    list(quote(delta_control(model = matrix(c(0, 1, 1, 0), 2), states = 1:3)),
         "model is a 2 x 2 rate index matrix, but the character has 3 states; give one row and column per state."),
    list(quote(phylo_delta(example_tree(), delta_fixture()$x, model = matrix(c(0, 1, 1, 0), 2))),
         "model is a 2 x 2 rate index matrix, but the character has 3 states; give one row and column per state."),
    list(quote(delta_control(restart_seeds = -1)),
         "restart_seeds must be whole numbers from 0 to 2147483647 (or integer() for no restarts)."),
    list(quote(delta_control(restart_seeds = c(1, 2.5))),
         "restart_seeds must be whole numbers from 0 to 2147483647 (or integer() for no restarts)."),
    list(quote(delta_control(restart_seeds = 3e9)),
         "restart_seeds must be whole numbers from 0 to 2147483647 (or integer() for no restarts)."),
    list(quote(delta_control(restart_seeds = "1")),
         "restart_seeds must be whole numbers from 0 to 2147483647 (or integer() for no restarts)."),
    list(quote(phylo_delta(example_tree(), delta_fixture()$x, nsim = -1)),
         "nsim must be a whole number of at least 0."),
    list(quote(phylo_delta(example_tree(), delta_fixture()$x, keep_sims = NA)),
         "keep_sims must be TRUE or FALSE.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # What the checks accept.
  ok <- delta_control(model = matrix(c(0, 1, 2, 0), 2), states = c("a", "b"),
                      restart_seeds = c(0, 7))
  expect_identical(ok$restart_seeds, c(0L, 7L))
  expect_identical(delta_control(states = factor(c("x", "y")), restart_seeds = integer())$restart_seeds,
                   integer())
})
