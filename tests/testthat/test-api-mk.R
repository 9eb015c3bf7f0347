# ancestral_states() on the trees users hold: polytomies, unrooted trees and
# zero-length branches, checked against a brute-force sum over node states.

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
  single <- ape::read.tree(text = "(((A:1,B:1):1):1,C:1);")
  expect_error(ancestral_states(single, c(A = 1, B = 2, C = 1)),
               paste0("tree has nodes with a single child; the Mk fit needs at least two ",
                      "children per node (remove them with ape::collapse.singles(tree))."),
               fixed = TRUE)
})
