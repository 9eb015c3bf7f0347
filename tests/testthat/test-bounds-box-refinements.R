# The forest refinement and the mass bound of the rate-box bound. Both must
# keep the promise of the bound (the p-value at every rate vector of the box
# whose observed weight meets gamma lies in [lower, upper]) while only
# narrowing what they refine. Checked at sampled rate vectors and proposal
# log-densities anywhere inside their bounds, with 200-bit likelihoods.

skip_if_not_installed("Rmpfr")
skip_if_not_installed("ape")

# An eight-tip tree with branches of 0.3, 0.6 and 0.9 (fast rates mix
# within the pendant ones; three lengths keep the exact references cheap), a
# bank in which the observed pattern and every random
# pattern appear twice (the second copy never in the tail, so no pattern is
# all tail) plus the three constant patterns, and proposal bounds around the
# log-likelihoods at `centre`, `spread` wide on each side.
refine_fixture <- function(centre = c(9, 10, 11, 10, 9, 12), spread = 0.01,
                           observed = c(1L, 2L, 3L, 2L), shift_observed = 0, seed = 3) {
  set.seed(seed)
  n_tip <- 8
  tree <- ape::rtree(n_tip)
  tree$edge.length <- 0.3 * sample(1:3, nrow(tree$edge), TRUE)
  rec <- tw_compile(tree)
  index <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
  observed <- rep_len(as.integer(observed), n_tip)
  random <- matrix(sample(1:3, n_tip * 12, TRUE), n_tip)
  bank <- cbind(observed, random, observed, random, matrix(rep(1:3, each = n_tip), n_tip))
  storage.mode(bank) <- "integer"
  tail <- c(TRUE, runif(12) < 0.5, rep(FALSE, 16))
  prepare <- function(proposal) {
    tw_call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, proposal, tail, FALSE)
  }
  ll <- tw_call("heterogeneity_nuisance_box_cpp", prepare(matrix(0, ncol(bank), 2)), centre,
                centre, 0, TRUE, 12L, TRUE, 0L)$log_likelihood
  proposal <- cbind(ll[, 1] - spread, ll[, 2] + spread)
  proposal[1, ] <- proposal[1, ] + shift_observed
  list(ws = prepare(proposal), prepare = prepare, rec = unclass(rec), tree = tree, bank = bank,
       proposal = proposal, tail = tail, index = as.vector(t(index)))
}

refine_call <- function(fx, lower, upper, gamma = 0, correlation = 1L, ws = fx$ws) {
  tw_call("heterogeneity_nuisance_box_cpp", ws, lower, upper, gamma, FALSE, 12L, TRUE,
          as.integer(correlation))
}

# 256-bit likelihoods of the bank's columns at a rate vector, by pruning
# with one exact transition matrix per branch length. Memoised: several
# tests sample the same rate vectors.
refine_likelihoods <- local({
  memo <- new.env()
  function(fx, rates) {
    key <- paste(c(fx$bank, sprintf("%a", rates)), collapse = " ")
    if (is.null(memo[[key]])) {
      rec <- fx$rec
      lengths <- sort(unique(rec$branch_length_by_node[rec$parent != 0]))
      q <- mp_generator(rates, fx$index)
      probs <- do.call(c, lapply(lengths, function(t) as.vector(t(mp_expm(q, t)))))
      classes <- match(rec$branch_length_by_node, lengths) - 1L
      classes[is.na(classes)] <- 0L
      columns <- unique(t(fx$bank))
      pattern <- match(apply(fx$bank, 2, paste, collapse = ","),
                       apply(columns, 1, paste, collapse = ","))
      memo[[key]] <- exp(mk_exact_loglik(rec, probs, classes, t(columns), 3))[pattern]
    }
    memo[[key]]
  }
})

# p-values and observed weights at sampled rate vectors, each with the
# proposal log-densities at their lower ends, their upper ends and drawn
# anywhere between them column by column.
refine_truth <- function(fx, lower, upper) {
  set.seed(17)
  densities <- list(fx$proposal[, 1], fx$proposal[, 2],
                    stats::runif(nrow(fx$proposal), fx$proposal[, 1], fx$proposal[, 2]))
  out <- list()
  for (rates in unique(box_samples(lower, upper, 1))) {
    lik <- refine_likelihoods(fx, rates)
    for (q in densities) {
      w <- lik / exp(mp(q))
      out[[length(out) + 1]] <- list(p = sum(w[fx$tail]) / sum(w), observed = w[1])
    }
  }
  out
}

# The bound's promise at the samples that gamma keeps; an excluded box
# keeps none of them.
expect_keeps_promise <- function(r, truth, gamma, info) {
  for (s in truth) {
    kept <- gamma == 0 || s$observed >= gamma
    if (r$excluded) expect_false(kept, info = info)
    else if (kept) expect_true(encloses(r$lower, r$upper, s$p), info = info)
  }
}

# The coupling rate of a box from its lower rates: the larger of the summed
# smallest entry rates of the states and the smallest pair coupling.
coupling_rate <- function(fx, lower) {
  q <- matrix(Inf, 3, 3)
  for (a in 1:3) for (b in 1:3) if (a != b) q[a, b] <- lower[fx$index[(a - 1) * 3 + b]]
  pairs <- list(c(1, 2), c(1, 3), c(2, 3))
  coupled <- vapply(pairs, function(ij) {
    l <- setdiff(1:3, ij)
    q[ij[1], ij[2]] + q[ij[2], ij[1]] + min(q[ij[1], l], q[ij[2], l])
  }, 0)
  max(sum(apply(q, 2, min)), min(coupled))
}

# The largest share of tail mass in any unique pattern, at the proposal
# densities most favourable to the tail.
max_tail_fraction <- function(fx) {
  key <- apply(fx$bank, 2, paste, collapse = ",")
  fractions <- vapply(unique(key), function(k) {
    cols <- key == k
    t <- sum(exp(-fx$proposal[cols & fx$tail, 1]))
    t / (t + sum(exp(-fx$proposal[cols & !fx$tail, 2])))
  }, 0)
  max(fractions)
}

expect_excluded <- function(r, info) {
  expect_identical(r[c("lower", "upper", "excluded", "included")],
                   list(lower = 0, upper = 0, excluded = TRUE, included = FALSE), info = info)
}

test_that("forest bounds contain the sampled p-values and only narrow the interval bound", {
  fx <- refine_fixture()
  wide <- refine_fixture(spread = 0.3)
  pendant <- fx$tree$edge.length[match(1:8, fx$tree$edge[, 2])]
  centre <- c(9, 10, 11, 10, 9, 12)
  # Symmetric rates whose tip error falls between the automatic and the
  # forest-only limits.
  slow <- 2.3 / (3 * 0.95 * min(pendant))
  cases <- list(
    list(fx = fx, lower = centre * 0.95, upper = centre * 1.05, auto = TRUE),
    list(fx = fx, lower = centre * 0.8, upper = centre * 1.2, auto = TRUE),
    list(fx = wide, lower = centre * 0.95, upper = centre * 1.05, auto = TRUE),
    list(fx = fx, lower = rep(slow * 0.95, 6), upper = rep(slow * 1.05, 6), auto = FALSE))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    truth <- refine_truth(cs$fx, cs$lower, cs$upper)
    # 0.99 lies inside the range of the observed weights in the fast boxes:
    # the cells must keep every rate vector that meets it.
    for (gamma in c(0, 0.5, 0.99)) {
      plain <- refine_call(cs$fx, cs$lower, cs$upper, gamma, 0L)
      for (correlation in c(1L, 3L)) {
        info <- sprintf("case %d, gamma %g, correlation %d", k, gamma, correlation)
        r <- refine_call(cs$fx, cs$lower, cs$upper, gamma, correlation)
        expect_false(r$correlation_used, info = info)
        expect_keeps_promise(r, truth, gamma, info)
        if (correlation == 1L && !cs$auto) {
          expect_false(r$forest_used, info = info)
          expect_identical(c(r$forest_beta, r$forest_tip_error), c(0, 1), info = info)
          next
        }
        expect_true(r$forest_used && !r$forest_fallback, info = info)
        expect_equal(r$forest_beta, coupling_rate(cs$fx, cs$lower), tolerance = 1e-14, info = info)
        expect_equal(r$forest_tip_error, exp(-r$forest_beta * min(pendant)), tolerance = 1e-12,
                     info = info)
        expect_true(r$forest_cells == 0L || gamma > 0, info = info)
        expect_true(gamma == 0 || r$forest_cells %in% 1:8, info = info)
        expect_true(r$lower >= plain$lower && r$upper <= plain$upper, info = info)
        expect_gte(r$P_upper_before_forest, r$upper)
        expect_lte(r$P_upper_before_forest, plain$upper)
        if (correlation == 1L) expect_gte(r$P_upper_before_mass, r$upper)
      }
    }
  }
})

test_that("the mass bound contains the sampled p-values and caps the upper end", {
  fx <- refine_fixture()
  floor <- (1 / 6)^(fx$rec$n_total - 1)
  cases <- list(
    list(lower = rep(0.2, 6), upper = rep(3, 6)),
    list(lower = c(0.3, 0.5, 0.4, 0.6, 0.2, 0.5), upper = c(0.3, 0.5, 0.4, 0.6, 0.2, 0.5) * 1.3))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    truth <- refine_truth(fx, cs$lower, cs$upper)
    for (gamma in c(0, 0.5)) {
      plain <- refine_call(fx, cs$lower, cs$upper, gamma, 0L)
      for (correlation in c(1L, 4L)) {
        info <- sprintf("case %d, gamma %g, correlation %d", k, gamma, correlation)
        r <- refine_call(fx, cs$lower, cs$upper, gamma, correlation)
        expect_keeps_promise(r, truth, gamma, info)
        expect_true(r$mass_used && !r$mass_fallback, info = info)
        expect_equal(r$mass_constant_floor, floor, tolerance = 1e-14, info = info)
        expect_identical(r$lower, plain$lower, info = info)
        expect_lte(r$upper, r$P_upper_before_mass)
        expect_lte(r$P_upper_before_mass, plain$upper)
        # Without any rate information the p-value is at most the largest
        # tail share of a pattern; the non-tail copies keep that near 1/2.
        expect_lte(r$upper, max_tail_fraction(fx) + 1e-9)
      }
    }
  }
})

test_that("the refinements' elements follow the fixed ones in their groups", {
  fx <- refine_fixture()
  fixed <- c("lower", "upper", "excluded", "included", "observed_weight_upper", "ESS_lower",
             "n_unique_patterns")
  taylor <- c("correlation_used", "correlation_fallback", "correlation_likelihood_tightened",
              "P_upper_before_separator")
  forest <- c("forest_used", "forest_fallback", "forest_cells", "P_upper_before_forest",
              "forest_beta", "forest_tip_error")
  mass <- c("transient_used", "transient_fallback", "transient_cells", "transient_delta",
            "transient_error", "P_upper_before_transient", "transient_messages",
            "transient_reuses", "mass_used", "mass_fallback", "mass_constant_floor",
            "P_upper_before_mass")
  expected <- list(c(fixed, taylor, forest, mass), c(fixed, taylor), c(fixed, taylor, forest),
                   c(fixed, taylor, mass))
  for (correlation in 1:4) {
    r <- refine_call(fx, rep(1, 6), rep(2, 6), 0, correlation)
    expect_identical(names(r), expected[[correlation]], info = correlation)
  }
})

test_that("automatic mode prefers the Taylor refinement; a degenerate box skips both", {
  fx <- refine_fixture()
  rates <- c(9, 10, 11, 10, 9, 12)
  # Narrow enough for the Taylor models, fast enough for the forest.
  lower <- rates * 0.998
  upper <- rates * 1.002
  truth <- refine_truth(fx, lower, upper)
  auto <- refine_call(fx, lower, upper, 0.5, 1L)
  forest <- refine_call(fx, lower, upper, 0.5, 3L)
  expect_true(auto$correlation_used && !auto$forest_used)
  expect_identical(c(auto$forest_beta, auto$forest_tip_error), c(0, 1))
  expect_true(forest$forest_used && !forest$correlation_used)
  expect_keeps_promise(auto, truth, 0.5, "auto")
  expect_keeps_promise(forest, truth, 0.5, "forest")

  r <- refine_call(fx, rates, rates, 0, 1L)
  expect_false(r$correlation_used || r$forest_used || r$transient_used)
  expect_identical(c(r$forest_beta, r$forest_tip_error, r$forest_cells), c(0, 1, 0))
  expect_true(r$mass_used)
  expect_keeps_promise(r, refine_truth(fx, rates, rates), 0, "degenerate")
})

test_that("the forest and mass caches are built once and reused unchanged", {
  centre <- c(9, 10, 11, 10, 9, 12)
  boxes <- list(list(centre * 0.95, centre * 1.05, 0.5), list(centre * 0.8, centre * 1.2, 0.3),
                list(rep(0.2, 6), rep(3, 6), 0))
  fx <- refine_fixture()
  first <- lapply(boxes, function(b) refine_call(fx, b[[1]], b[[2]], b[[3]], 1L))
  again <- lapply(boxes, function(b) refine_call(fx, b[[1]], b[[2]], b[[3]], 1L))
  expect_identical(again, first)
  # The same boxes in the reverse order on a fresh workspace: what a cache
  # holds does not depend on the box that built it.
  ws <- fx$prepare(fx$proposal)
  reverse <- lapply(rev(boxes), function(b) refine_call(fx, b[[1]], b[[2]], b[[3]], 1L, ws = ws))
  expect_identical(rev(reverse), first)
})

test_that("an overflow in building the forest or mass bank is flagged and the bound stands", {
  fx <- refine_fixture()
  centre <- c(9, 10, 11, 10, 9, 12)
  lower <- centre * 0.95
  upper <- centre * 1.05
  # exp of a proposal log-density above 750 is beyond the doubles: every
  # column's for the forest bank's scale, the observed one's for the mass
  # bank. The p-value is the same under a common shift of the densities, so
  # the interval bound that stands still holds.
  cases <- list(list(proposal = fx$proposal + 760, forest = TRUE, mass = TRUE),
                list(proposal = rbind(fx$proposal[1, ] + 760, fx$proposal[-1, ]),
                     forest = FALSE, mass = TRUE))
  for (cs in cases) {
    ws <- fx$prepare(cs$proposal)
    plain <- refine_call(fx, lower, upper, 0, 0L, ws = ws)
    for (correlation in c(1L, 3L, 4L)) {
      info <- sprintf("forest %s, correlation %d", cs$forest, correlation)
      r <- refine_call(fx, lower, upper, 0, correlation, ws = ws)
      if (correlation != 4L) {
        expect_identical(r$forest_fallback, cs$forest, info = info)
        expect_identical(r$forest_used, !cs$forest, info = info)
        # The context was accepted before the bank failed.
        expect_gt(r$forest_beta, 0)
      }
      if (correlation != 3L) {
        expect_true(r$mass_fallback && !r$mass_used, info = info)
        expect_identical(r$mass_constant_floor, 0, info = info)
      }
      if (cs$forest) expect_identical(r[c("lower", "upper")], plain[c("lower", "upper")], info = info)
    }
  }
})

test_that("boxes excluded by the forest cells or the mass bound report it consistently", {
  # Forest: an observed pattern far from the box's stationary distribution,
  # whose density is raised so that its weight stays below gamma, though
  # not by enough for its likelihood bound alone to show it.
  rates <- rep(10, 6)
  fx <- refine_fixture(centre = rates, observed = c(1, 1, 1, 1, 1, 1, 2, 3), shift_observed = 2)
  lower <- rates * 0.8
  upper <- rates * 1.2
  r <- refine_call(fx, lower, upper, 0.9, 3L)
  expect_excluded(r, "forest")
  expect_gt(r$P_upper_before_forest, 0)
  expect_gt(r$forest_cells, 0L)
  expect_keeps_promise(r, refine_truth(fx, lower, upper), 0.9, "forest")

  # Mass: gamma times the observed density leaves less than the constant
  # floor to the rest of the patterns, which no rate vector allows.
  fx <- refine_fixture()
  floor <- (1 / 6)^(fx$rec$n_total - 1)
  gamma <- 0.9
  a <- log1p(-floor / 2) - log(gamma)
  proposal <- fx$proposal
  proposal[1, ] <- c(a, a + 0.01)
  r <- refine_call(fx, rep(0.01, 6), rep(100, 6), gamma, 4L, ws = fx$prepare(proposal))
  expect_excluded(r, "mass")
  expect_true(r$mass_used)
  expect_identical(r$P_upper_before_mass, 1)
})
