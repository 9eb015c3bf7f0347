# The exported nuisance-rate test: inputs matched by name and checked in R
# with messages that name the argument, and results equal to the compiled
# routines called directly on the same data.

# The workspace built by the raw routine from tip-ordered codes.
raw_workspace <- function(d, index, equal_rates) {
  codes <- function(s) match(s, sort(unique(c(d$x, d$bank))))
  bank <- cbind(codes(d$x[d$tree$tip.label]), matrix(codes(d$bank), nrow(d$bank)))
  tw_call("heterogeneity_nuisance_prepare_cpp", tw_compile(d$tree), bank, index, d$proposal,
          c(TRUE, d$tail), equal_rates)
}

test_that("rate_box_bound equals the compiled routine on the same workspace", {
  er <- nuisance_data(k = 4)
  ws <- nuisance_workspace(er$tree, er$x, er$bank, er$proposal, er$tail)
  raw <- raw_workspace(er, matrix(1L, 4, 4) - diag(4L), TRUE)
  ours <- rate_box_bound(ws, 0.3, 0.5, gamma = 0.001, log_likelihood = TRUE)
  theirs <- tw_call("heterogeneity_nuisance_box_cpp", raw, 0.3, 0.5, 0.001, TRUE, 12L, TRUE, 0L)
  expect_identical(unclass(ours)[names(theirs)], theirs)
  expect_identical(ws$diagnostics, attr(raw, "bank_diagnostics"))

  # Three states with three shared rates: the routine's six-rate vectors
  # carry the unused numbers as 0.
  ard <- nuisance_data(k = 3, seed = 12)
  index <- matrix(c(0L, 1L, 2L, 1L, 0L, 3L, 2L, 3L, 0L), 3)
  ws3 <- nuisance_workspace(ard$tree, ard$x, ard$bank, ard$proposal, ard$tail, model = index)
  expect_identical(ws3$n_rates, 3L)
  raw3 <- raw_workspace(ard, index, FALSE)
  lower <- c(0.2, 0.4, 0.3)
  for (corr in 0:4) {
    ours <- rate_box_bound(ws3, lower, lower * 1.05, correlation = corr)
    theirs <- tw_call("heterogeneity_nuisance_box_cpp", raw3, c(lower, 0, 0, 0),
                      c(lower * 1.05, 0, 0, 0), 0, FALSE, 12L, TRUE, corr)
    expect_identical(unclass(ours)[names(theirs)], theirs)
  }
  expect_identical(ours$rate_upper, lower * 1.05)
  expect_identical(ours$correlation, 4L)
})

test_that("tips are matched by name whatever the order of traits and bank", {
  d <- nuisance_data(k = 3, seed = 13)
  ws <- nuisance_workspace(d$tree, d$x, d$bank, d$proposal, d$tail, model = "ARD")
  shuffled <- sample(nrow(d$bank))
  ws2 <- nuisance_workspace(d$tree, rev(d$x), d$bank[shuffled, ], d$proposal, d$tail,
                            model = "ARD")
  r1 <- rate_box_bound(ws, 0.3, 0.4, log_likelihood = TRUE)
  r2 <- rate_box_bound(ws2, 0.3, 0.4, log_likelihood = TRUE)
  expect_identical(unclass(r1), unclass(r2))
  # ape::ace's numbering: the off-diagonal cells in column-major order.
  expect_identical(ws$rate_index, matrix(c(0L, 1L, 2L, 3L, 0L, 4L, 5L, 6L, 0L), 3))

  # An extra species is dropped with a message; a tip without data is NA,
  # which the likelihood integrates out (its pattern differs from one with
  # the tip's state fixed).
  extra <- c(d$x[-1], zz = "a")
  expect_message(ws3 <- nuisance_workspace(d$tree, extra, d$bank, d$proposal, d$tail),
                 "1 species of traits not in the tree was dropped ('zz'); 1 tip of the tree without data was dropped",
                 fixed = TRUE)
  ll <- rate_box_bound(ws3, 0.5, 0.5, log_likelihood = TRUE)$log_likelihood
  full <- rate_box_bound(nuisance_workspace(d$tree, d$x, d$bank, d$proposal, d$tail), 0.5, 0.5,
                         log_likelihood = TRUE)$log_likelihood
  expect_gt(ll[1, "lower"], full[1, "upper"])
  expect_identical(ll[-1, ], full[-1, ])
})

test_that("user mistakes get messages that name the argument", {
  d <- nuisance_data(k = 3, seed = 14)
  ws <- nuisance_workspace(d$tree, d$x, d$bank, d$proposal, d$tail, model = "ARD")
  zero <- d$tree
  zero$edge.length[1] <- 0
  poly <- ape::di2multi(d$tree, tol = 0.2)
  prep <- function(tree = d$tree, x = d$x, bank = d$bank, proposal = d$proposal, tail = d$tail,
                   model = "ER", levels = NULL) {
    nuisance_workspace(tree, x, bank, proposal, tail, model, levels)
  }
  unnamed_bank <- d$bank
  one_x <- replace(d$x, TRUE, "a")
  one_bank <- replace(d$bank, TRUE, "a")
  rownames(unnamed_bank) <- NULL
  cases <- list(
    list(quote(prep(tree = d$x)), "tree must be an ape 'phylo' object"),
    list(quote(prep(tree = zero)), "tree has branches of length 0; a nuisance-rate test needs strictly positive branch lengths."),
    list(quote(prep(tree = poly)), "tree has polytomies; a nuisance-rate test needs a bifurcating tree"),
    list(quote(prep(x = unname(d$x))), "traits has no names; name it by tip label"),
    list(quote(prep(x = cbind(a = d$x, b = d$x))), "traits must hold one character: a vector named by tip label, or a data frame or matrix with one column and species as row names."),
    list(quote(prep(bank = unnamed_bank)), "bank has no row names; name its rows by tip label"),
    list(quote(prep(bank = d$bank[-1, ])), sprintf("bank has no row for 1 tip of the tree ('%s')", d$tree$tip.label[1])),
    list(quote(prep(bank = c(d$bank))), "bank must be a matrix with one row per tip"),
    list(quote(prep(levels = c("a", "b"))), "states 'c' are not among the levels ('a', 'b')."),
    list(quote(prep(x = one_x, bank = one_bank)), "a nuisance-rate test needs 2 to 8 states; the data have 1 state (name the states with levels = if one is never observed)."),
    list(quote(prep(proposal = d$proposal[-1, ])), "proposal must be a two-column matrix (lower, upper) or a vector with one value per pattern: 26 rows"),
    list(quote(prep(proposal = d$proposal[, 2:1])), "proposal has rows whose lower bound exceeds the upper bound ('1', '2', '3', '4', '5' and 21 more)."),
    list(quote(prep(proposal = replace(d$proposal, 3, Inf))), "proposal must be finite log-densities"),
    list(quote(prep(tail = c(d$tail, TRUE))), "tail must be TRUE or FALSE for each of the 25 columns of bank."),
    list(quote(prep(tail = replace(d$tail, 2, NA))), "tail must be TRUE or FALSE for each of the 25 columns of bank."),
    list(quote(prep(model = "SYM")), "model must be \"ER\", \"ARD\" or a 3 x 3 rate index matrix."),
    list(quote(prep(model = "ARD", levels = letters[1:4])), "model \"ARD\" needs exactly three states; the data have 4"),
    list(quote(prep(model = matrix(c(0L, 0L, 1L, 1L, 0L, 2L, 2L, 1L, 0L), 3))), "every change between two states needs a rate"),
    list(quote(rate_box_bound(list(), 0.1, 0.2)), "workspace must come from nuisance_workspace()."),
    list(quote(rate_box_bound(ws, rep(0.1, 5), 0.2)), "rate_lower must be numeric with 6 values (one per rate) or one value for all."),
    list(quote(rate_box_bound(ws, c(-1, rep(0.1, 5)), 0.2)), "rate_lower must be finite and at least 0; rate 1 (given as -1) is not."),
    list(quote(rate_box_bound(ws, Inf, Inf)), "rate_lower must be finite and at least 0; rates '1', '2', '3', '4', '5' and 1 more are not (given as Inf, Inf, Inf, Inf, Inf, ...)."),
    list(quote(rate_box_bound(ws, 0.2, c(0.3, 0.1, 0.3, 0.3, NA, 0.3))), "rate_upper must be at least rate_lower (Inf is allowed); rates '2', '5' are not (given as 0.1, NA)."),
    list(quote(rate_box_bound(ws, 0.1, 0.2, gamma = 1)), "gamma must be one number with 0 <= gamma < 1."),
    list(quote(rate_box_bound(ws, 0.1, 0.2, correlation = 5)), "correlation must be one of 0, 1, 2, 3 and 4."),
    list(quote(rate_box_bound(ws, 0.1, 0.2, boundary_power = 7)), "boundary_power must be a whole number from 8 to 30."),
    list(quote(rate_box_bound(ws, 0.1, 0.2, sharpen = NA)), "sharpen must be TRUE or FALSE.")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)

  # A workspace that was saved and restored has lost its native half.
  restored <- unserialize(serialize(ws, NULL))
  expect_error(rate_box_bound(restored, 0.1, 0.2),
               "workspace is no longer available (it was saved and restored, or released); prepare it again with nuisance_workspace().",
               fixed = TRUE)
})

test_that("printing and the data frame show the box and its bounds", {
  d <- nuisance_data(k = 2, seed = 15)
  ws <- nuisance_workspace(d$tree, d$x, d$bank, d$proposal, d$tail)
  expect_output(print(ws), "Nuisance-rate test of a discrete character (ER model, 2 states, 1 rate)",
                fixed = TRUE)
  r <- rate_box_bound(ws, 0.25, 0.5, gamma = 0.01)
  text <- format(r)
  expect_identical(text[1], "Rate box [0.25, 0.5], gamma = 0.01")
  expect_identical(text[2], sprintf("  p-value in [%s, %s]", format(r$lower, digits = 4),
                                    format(r$upper, digits = 4)))
  df <- as.data.frame(r)
  expect_identical(nrow(df), 1L)
  expect_identical(names(df), c("rate_lower_1", "rate_upper_1", "lower", "upper", "excluded",
                                "included", "observed_weight_upper", "ESS_lower",
                                "n_unique_patterns", "gamma", "correlation"))
  expect_identical(df$upper, r$upper)
})
