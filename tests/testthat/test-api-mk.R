# ancestral_states() on the trees users hold: polytomies, unrooted trees and
# zero-length branches, checked against a brute-force sum over node states;
# the multi-start rate search, root priors and the methods of the result.

phytools_data <- function(name) {
  env <- new.env()
  utils::data(list = name, package = "phytools", envir = env)
  env[[name]]
}

test_that("polytomies and unrooted trees fit as stored, the likelihood and marginals exact", {
  poly <- ape::read.tree(text = paste0(
    "((A:0.3,B:0.2,C:0.4):0.5,(D:0.2,(E:0.1,F:0.3,G:0.2):0.4):0.6,H:0.9);"))
  unrooted <- ape::read.tree(text = "(A:0.2,B:0.3,(C:0.2,(D:0.1,E:0.3):0.2):0.4);")
  expect_false(ape::is.rooted(unrooted))
  x_poly <- c(A = "a", B = "a", C = "a", D = "b", E = "b", F = "b", G = "c", H = "c")
  cases <- list(list(poly, x_poly, "ER"), list(poly, x_poly, "ARD"),
                list(unrooted, c(A = "a", B = "a", C = "b", D = "b", E = "c"), "SYM"))
  for (cs in cases) {
    tree <- cs[[1]]
    x <- cs[[2]]
    fit <- ancestral_states(tree, x, cs[[3]])
    expect_true(all(is.finite(fit$rates)))
    brute <- ace_brute(tree, match(x[tree$tip.label], c("a", "b", "c")), fit$Q)
    expect_equal(fit$logLik, brute$loglik, tolerance = 1e-10)
    # Rows are the tree's own internal nodes, numbered as stored.
    expect_identical(rownames(fit$lik.anc), as.character(length(x) + seq_len(tree$Nnode)))
    expect_equal(unname(fit$lik.anc), brute$marginal, tolerance = 1e-8)
  }
})

test_that("zero-length branches fit; data no rate can explain are refused by name", {
  # Zero-length edges above nodes whose rows hold zeros: the equal-rates fit
  # failed in the marginal pass.
  tree <- ape::read.tree(text = "((A:0,B:1):0,(C:1,(D:0.5,E:0.5):0):1);")
  x <- c(A = "a", B = "a", C = "b", D = "b", E = "a")
  for (model in c("ER", "ARD")) {
    fit <- ancestral_states(tree, x, model)
    # ER's best rate is infinite here; a rate of 1000 is that limit to far
    # below double precision on these lengths.
    Q <- fit$Q
    Q[is.infinite(Q)] <- sign(Q[is.infinite(Q)]) * 1000
    brute <- ace_brute(tree, match(x[tree$tip.label], c("a", "b")), Q)
    expect_equal(fit$logLik, brute$loglik, tolerance = 1e-10)
    expect_equal(unname(fit$lik.anc), brute$marginal, tolerance = 1e-8)
  }
  # The equal rate comes from the same global search as on positive lengths.
  ref <- ancestral_states(tree, x, "ER")
  grid <- vapply(10^seq(-3, 3, 0.01), function(q) {
    ace_brute(tree, match(x[tree$tip.label], c("a", "b")), matrix(c(-q, q, q, -q), 2))$loglik
  }, 0)
  expect_gte(ref$logLik, max(grid) - 1e-9)
  # ape agrees where it fits.
  peer <- ape::ace(factor(x[tree$tip.label]), tree, type = "discrete", model = "ER")
  expect_lt(abs(ref$logLik - peer$loglik), 1e-6)
  # A and B sit at distance zero with different states.
  twins <- ape::read.tree(text = "((A:0,B:0):1,C:1);")
  expect_error(ancestral_states(twins, c(A = "a", B = "b", C = "a")),
               paste0("x cannot be fitted: tips 'A' (a) and 'B' (b) are joined by branches of ",
                      "length zero, so no Mk model gives the data a positive likelihood; give ",
                      "those branches a length or drop one of the tips."), fixed = TRUE)
  # A chain of zero-length edges two deep joins A to D across the root; the
  # clash of the lower-numbered group (the root's) is the one named.
  chain <- ape::read.tree(text = "(((A:0,B:1):0,C:0):0,(D:0,E:0):1);")
  expect_error(ancestral_states(chain, c(A = "a", B = "a", C = "b", D = "b", E = "a")),
               paste0("x cannot be fitted: tips 'A' (a) and 'C' (b) are joined by branches of ",
                      "length zero, so no Mk model gives the data a positive likelihood; give ",
                      "those branches a length or drop one of the tips."), fixed = TRUE)
  single <- ape::read.tree(text = "(((A:1,B:1):1):1,C:1);")
  expect_error(ancestral_states(single, c(A = 1, B = 2, C = 1)),
               paste0("tree has nodes with a single child; the Mk fit needs at least two ",
                      "children per node (remove them with ape::collapse.singles(tree))."),
               fixed = TRUE)
})

test_that("the analytic gradient of the deviance matches central differences", {
  cases <- expand.grid(k = c(2L, 3L, 5L), model = c("SYM", "ARD"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    tree <- ace_tree(30, 40 + i)
    set.seed(i)
    x <- sample(seq_len(k), 30, TRUE)
    x[4] <- NA
    idx <- ace_pattern(k, cases$model[i])
    ws <- ace_prepare(tree, x, idx)
    par <- stats::runif(max(idx), 0.2, 2)
    w <- stats::runif(k)
    g <- tw_call("fast_ace_fit_gradient_cpp", ws, par, w)
    dev <- function(p) tw_call("fast_ace_fit_root_cpp", ws, p, 1L, w, FALSE)
    expect_equal(g$deviance, dev(par), tolerance = 1e-12)
    num <- vapply(seq_along(par), function(j) {
      h <- 1e-6 * par[j]
      (dev(replace(par, j, par[j] + h)) - dev(replace(par, j, par[j] - h))) / (2 * h)
    }, 0)
    # Central differences at h = 1e-6 carry about 1e-6 of relative error.
    expect_lt(max(abs(g$gradient - num) / (abs(num) + 1e-3)), 1e-5)
    # The workspace keeps the passes' vectors between calls: a second rate
    # vector gives what a fresh workspace gives.
    par2 <- rev(par) * 1.7
    fresh <- ace_prepare(tree, x, idx)
    expect_identical(tw_call("fast_ace_fit_gradient_cpp", ws, par2, w),
                     tw_call("fast_ace_fit_gradient_cpp", fresh, par2, w))
  }
  ws <- ace_prepare(ace_tree(6, 1), c(1L, 2L, 1L, 2L, 2L, 1L), ace_pattern(2, "ARD"))
  expect_error(tw_call("fast_ace_fit_gradient_cpp", ws, c(1, 1), 1),
               "root_weights must hold one finite weight of at least 0 per state.", fixed = TRUE)
  expect_error(tw_call("fast_ace_fit_root_cpp", ws, c(1, 1), 4L, c(1, 1), FALSE),
               "root_prior must be 0 (sum), 1 (weights), 2 (stationary) or 3 (conditional).",
               fixed = TRUE)
})

test_that("several starts find the best optimum, reproducibly under set.seed()", {
  skip_if_not_installed("phytools")
  tree <- ape::as.phylo(phytools_data("anoletree"))
  x <- phytools::getStates(phytools_data("anoletree"), "tips")
  # One start from 0.1 stops at -66.11; the best known optimum is -65.0069.
  set.seed(2)
  fit <- ancestral_states(tree, x, "ARD", control = list(starts = 30))
  expect_gt(fit$logLik, -65.0069)
  expect_identical(fit$starts, 30L)
  expect_length(fit$start_logLik, 30L)
  expect_true(fit$starts_at_best >= 1L && fit$starts_at_best <= 30L)
  expect_gte(fit$logLik, max(fit$start_logLik) - 1e-9)
  single <- ancestral_states(tree, x, "ARD", control = list(starts = 1))
  expect_lt(single$logLik, fit$logLik - 0.5)
  set.seed(2)
  expect_identical(ancestral_states(tree, x, "ARD", control = list(starts = 30))$rates, fit$rates)
  # SYM nests ER and ARD nests SYM: the larger model is never worse.
  set.seed(3)
  fits <- lapply(c("ER", "SYM", "ARD"), function(m) ancestral_states(tree, x, m))
  expect_gte(fits[[2]]$logLik, fits[[1]]$logLik - 1e-8)
  expect_gte(fits[[3]]$logLik, fits[[2]]$logLik - 1e-8)
  bad <- list(list(list(starts = 0), "control$starts must be a whole number from 1 to 1,000."),
              list(list(starts = Inf), "control$starts must be a whole number from 1 to 1,000."),
              list(list(step = 2), "control has unknown setting 'step'; it takes starts, iter.max, eval.max, rel.tol."),
              list(list(5), "control must be a named list, for example control = list(starts = 10)."),
              list(list(rel.tol = -1), "control$rel.tol must be a number between 0 and 1."))
  for (b in bad) expect_error(ancestral_states(tree, x, "SYM", control = b[[1]]), b[[2]], fixed = TRUE)
})

test_that("the fit is never below the best of ape, castor and fitMk on the same data", {
  skip_if_not_installed("phytools")
  skip_if_not_installed("castor")
  sunfish <- phytools_data("sunfish.data")
  flat <- phytools_data("flatworm.data")
  set.seed(44)
  sim_tree <- ape::rtree(40)
  Q <- matrix(c(0, 0.3, 1.2, 0.8, 0, 0.2, 0.5, 0.9, 0), 3)
  diag(Q) <- -rowSums(Q)
  sim_x <- ape::rTraitDisc(sim_tree, model = Q, k = 3, states = letters[1:3])
  cases <- list(
    list(phytools_data("sunfish.tree"), stats::setNames(sunfish$feeding.mode, rownames(sunfish)), "ARD"),
    list(structure(phytools_data("flatworm.tree"), class = "phylo"),
         stats::setNames(flat$Habitat, rownames(flat)), "SYM"),
    list(sim_tree, stats::setNames(as.character(sim_x), sim_tree$tip.label), "ARD"))
  for (cs in cases) {
    set.seed(1)
    fit <- ancestral_states(cs[[1]], cs[[2]], cs[[3]])
    k <- length(fit$levels)
    tree <- ape::reorder.phylo(fit$tree, "postorder")
    f <- factor(fit$states[tree$tip.label], fit$levels)
    idx <- fit$rate_index
    # Each peer's estimate scored by this likelihood (root states summed):
    # castor's own figure carries the error of its approximate exponential.
    exact <- function(Q) -0.5 * ace_dev(tree, as.integer(f), idx,
                                         vapply(seq_len(fit$n_par), function(i) mean(Q[idx == i]), 0))
    # The peers fit the tree as the user gave it (fitMk fails on the same
    # tree in postorder).
    given <- cs[[1]]
    g <- f[given$tip.label]
    a <- suppressWarnings(ape::ace(g, given, type = "discrete", model = cs[[3]]))
    cs_fit <- castor::asr_mk_model(given, as.integer(g), Nstates = k, rate_model = cs[[3]],
                                   root_prior = "flat")
    fm <- phytools::fitMk(given, g, model = cs[[3]], pi = "equal")
    peers <- c(ape = a$loglik, castor = exact(cs_fit$transition_matrix),
               fitMk = exact(unclass(phytools::as.Qmatrix(fm))))
    # ape reports this likelihood; fitMk averages the root states (log k less).
    expect_equal(exact(mk_generator(idx, a$rates)), a$loglik, tolerance = 1e-8)
    expect_equal(peers[["fitMk"]] - log(k), fm$logLik, tolerance = 1e-6)
    expect_gte(fit$logLik, max(peers) - 1e-6)
  }
})

test_that("root priors weight the root states as stated, and the fit maximises that likelihood", {
  tree <- ape::read.tree(text = paste0(
    "(((A:0.3,B:0.2):0.4,(C:0.5,D:0.1):0.3):0.5,((E:0.2,F:0.6):0.2,(G:0.4,H:0.3):0.5):0.3);"))
  x <- c(A = "a", B = "a", C = "b", D = "a", E = "c", F = "b", G = "c", H = "c")
  codes <- match(x[tree$tip.label], c("a", "b", "c"))
  set.seed(5)
  sum_fit <- ancestral_states(tree, x, "ARD")
  set.seed(5)
  equal <- ancestral_states(tree, x, "ARD", root_prior = "equal")
  expect_equal(equal$logLik, sum_fit$logLik - log(3), tolerance = 1e-12)
  expect_identical(equal$rates, sum_fit$rates)
  expect_identical(equal$lik.anc, sum_fit$lik.anc)
  stationary <- function(Q) {
    pi <- qr.solve(rbind(t(Q), 1), c(0, 0, 0, 1))
    pi / sum(pi)
  }
  weights <- list(
    stationary = stationary,
    fitzjohn = function(Q) ace_brute(tree, codes, Q)$marginal[1, ],
    given = function(Q) c(0.6, 0.3, 0.1))
  priors <- list(stationary = "stationary", fitzjohn = "fitzjohn", given = c(b = 3, a = 6, c = 1))
  for (name in names(priors)) {
    set.seed(5)
    fit <- ancestral_states(tree, x, "ARD", root_prior = priors[[name]])
    expect_identical(fit$root_prior, name)
    brute <- ace_brute(tree, codes, fit$Q)
    w <- weights[[name]](fit$Q)
    # With weights w, L = sum_i w_i L_i and L_i = L_sum * (flat marginal at the root)_i.
    expect_equal(fit$logLik, brute$loglik + log(sum(w * brute$marginal[1, ])), tolerance = 1e-8)
    root <- w * brute$marginal[1, ]
    expect_equal(unname(fit$lik.anc[1, ]), unname(root / sum(root)), tolerance = 1e-8)
    # The optimum under this prior beats the sum fit's rates under it.
    at_sum <- ace_brute(tree, codes, sum_fit$Q)
    expect_gte(fit$logLik,
               at_sum$loglik + log(sum(weights[[name]](sum_fit$Q) * at_sum$marginal[1, ])) - 1e-8)
  }
  expect_error(ancestral_states(tree, x, root_prior = "flat"),
               "root_prior must be \"sum\" or \"equal\" or \"stationary\" or \"fitzjohn\".", fixed = TRUE)
  expect_error(ancestral_states(tree, x, root_prior = c(1, 2)),
               "root_prior as a vector must hold 3 finite weights of at least 0, one per state, not all 0.",
               fixed = TRUE)
})

test_that("logLik, AIC, BIC, nobs, coef and anova follow R's conventions", {
  tree <- example_tree()
  x <- stats::setNames(example_traits()$diet_state, rownames(example_traits()))
  set.seed(8)
  er <- ancestral_states(tree, x, "ER")
  sym <- ancestral_states(tree, x, "SYM")
  ll <- logLik(sym)
  expect_identical(as.numeric(ll), sym$logLik)
  expect_identical(attr(ll, "df"), sym$n_par)
  expect_identical(nobs(sym), length(sym$states))
  expect_equal(AIC(sym), sym$AIC, tolerance = 1e-12)
  expect_equal(BIC(sym), -2 * sym$logLik + log(nobs(sym)) * sym$n_par, tolerance = 1e-12)
  expect_identical(coef(sym), sym$rates)
  expect_equal(sum(sym$Q[1, ]), 0, tolerance = 1e-15)
  tab <- anova(sym, er)
  expect_identical(rownames(tab), c("ER", "SYM"))
  lr <- 2 * (sym$logLik - er$logLik)
  expect_equal(tab$LR[2], lr, tolerance = 1e-12)
  expect_equal(tab[["Pr(>Chisq)"]][2], stats::pchisq(lr, 2, lower.tail = FALSE), tolerance = 1e-12)
  custom <- ancestral_states(tree, x, matrix(c(0, 1, 2, 1, 0, 2, 3, 3, 0), 3))
  expect_error(anova(sym, custom),
               paste0("the SYM fit is not nested in the custom fit (its rates are not the larger ",
                      "model's with some set equal or to zero), so no likelihood-ratio test applies."),
               fixed = TRUE)
  other <- suppressMessages(ancestral_states(tree, x[-1]))
  expect_error(anova(er, other), paste0("anova() compares fits of one character on one tree with ",
                                        "one root_prior; these fits differ in their data, tree or ",
                                        "root prior."), fixed = TRUE)
})
