# The nuisance workspace (diagnostics, life cycle, messages), mixture
# log-density bounds against exact values in Rmpfr, and the confidence
# allowance.

nuis_prepare <- function(record, bank, rate_index, proposal, tail, equal_rates = TRUE) {
  tw_call("heterogeneity_nuisance_prepare_cpp", record, bank, rate_index, proposal, tail, equal_rates)
}
nuis_release <- function(ws) tw_call("heterogeneity_nuisance_release_cpp", ws)
mixture <- function(components) tw_call("heterogeneity_nuisance_mixture_cpp", components)
add_gamma <- function(lower, upper, gamma) {
  tw_call("heterogeneity_nuisance_add_gamma_cpp", lower, upper, gamma)
}

proposal_of <- function(B) cbind(rep(-3, B), rep(-2, B))

test_that("bank diagnostics count tails, duplicates of the observed pattern and isolated states", {
  rec <- bounds_record(bounds_tree(6, 61))
  same <- matrix(c(1L, 1L, 2L, 2L, 1L, 2L), 6, 5)
  ws <- nuis_prepare(rec, same, 1L - diag(2L), proposal_of(5), c(TRUE, FALSE, TRUE, FALSE, FALSE))
  expect_s3_class(ws, "tarnwick_nuisance_workspace")
  expect_identical(attr(ws, "bank_diagnostics"),
                   list(upper_tail_count = 2L, non_tail_count = 3L, observed_state_count = 2L,
                        observed_duplicate_non_tail_count = 3L, support_isolated_states = integer(0)))

  # Three-state model: a state is isolated unless the observed pattern shows
  # it beside another state, or some non-tail column lacks it or shows it alone.
  ard <- rate_pattern(3, "ARD")
  ones <- rep(1L, 6)
  mixed12 <- c(1L, 2L, 1L, 2L, 1L, 2L)
  all3 <- c(1L, 2L, 3L, 1L, 2L, 3L)
  cases <- list(
    list(bank = cbind(ones, mixed12, mixed12), tail = c(TRUE, FALSE, FALSE), isolated = 1:2),
    list(bank = cbind(mixed12, mixed12, all3), tail = c(TRUE, FALSE, TRUE), isolated = integer(0)),
    list(bank = cbind(ones, all3, all3), tail = c(TRUE, FALSE, FALSE), isolated = 1:3),
    list(bank = cbind(ones, all3, ones), tail = c(TRUE, FALSE, FALSE), isolated = integer(0)),
    list(bank = cbind(ones, all3, ones), tail = c(TRUE, FALSE, TRUE), isolated = 1:3))
  for (cs in cases) {
    d <- attr(nuis_prepare(rec, cs$bank, ard, proposal_of(3), cs$tail, FALSE), "bank_diagnostics")
    expect_identical(d$support_isolated_states, cs$isolated)
    expect_identical(d$observed_state_count, length(unique(cs$bank[, 1])))
  }
  er3 <- nuis_prepare(rec, cases[[1]]$bank, rate_pattern(3, "ER"), proposal_of(3), cases[[1]]$tail)
  expect_identical(attr(er3, "bank_diagnostics")$support_isolated_states, integer(0))
})

test_that("workspace handles: double release, restored, foreign and Mk handles fail cleanly", {
  rec <- bounds_record(bounds_tree(6, 62))
  bank <- matrix(1:2, 6, 2)
  ws <- nuis_prepare(rec, bank, 1L - diag(2L), proposal_of(2), c(TRUE, FALSE))
  path <- tempfile(fileext = ".rds")
  saveRDS(ws, path)
  restored <- readRDS(path)
  expect_null(nuis_release(ws))
  expect_error(nuis_release(ws), "released nuisance workspace", fixed = TRUE)
  expect_error(nuis_release(restored), "released nuisance workspace", fixed = TRUE)
  foreign <- getNativeSymbolInfo("_tarnwick_compile_tree_cpp", "tarnwick")$address
  class(foreign) <- "tarnwick_nuisance_workspace"
  mk <- tw_call("heterogeneity_mk_prepare_cpp", rec, 1L - diag(2L), 1)
  for (h in list(foreign, mk, list(1), NULL)) {
    expect_error(nuis_release(h), "invalid nuisance workspace", fixed = TRUE)
  }
  # The nuisance handle is not a common Mk workspace either.
  live <- nuis_prepare(rec, bank, 1L - diag(2L), proposal_of(2), c(TRUE, FALSE))
  expect_error(tw_call("heterogeneity_mk_release_cpp", live), "invalid common Mk workspace", fixed = TRUE)
  for (i in 1:10) nuis_prepare(rec, bank, 1L - diag(2L), proposal_of(2), c(TRUE, FALSE))
  invisible(gc())
  expect_null(nuis_release(live))
})

test_that("bad preparations are rejected with their exact messages", {
  rec <- bounds_record(bounds_tree(6, 63))
  bank <- matrix(c(1L, 2L, 2L, 1L, 1L, 2L), 6, 3)
  er <- 1L - diag(2L)
  ok_prop <- proposal_of(3)
  ok_tail <- c(TRUE, FALSE, TRUE)
  nan_prop <- ok_prop
  nan_prop[2, 1] <- NaN
  flipped <- ok_prop
  flipped[3, ] <- c(-1, -2)
  two_off <- er
  two_off[1, 2] <- 2L
  seven <- rate_pattern(3, "ARD")
  seven[1, 2] <- 7L
  diag_one <- rate_pattern(3, "ARD")
  diag_one[2, 2] <- 1L
  bank3 <- matrix(c(1L, 2L, 3L), 6, 3)
  cases <- list(
    list(rec, bank[-1, ], er, ok_prop, ok_tail, TRUE, "nuisance patterns do not match the tree"),
    list(rec, bank + 2L, er, ok_prop, ok_tail, TRUE, "nuisance states are outside the declared state space"),
    list(rec, bank, rate_pattern(9, "ER"), ok_prop, ok_tail, TRUE, "invalid nuisance tree/state workspace"),
    list(rec, bank, er[, 1, drop = FALSE], ok_prop, ok_tail, TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, ok_prop[-1, ], ok_tail, TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, cbind(ok_prop, 0), ok_tail, TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, ok_prop, ok_tail[-1], TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, ok_prop, c(FALSE, FALSE, TRUE), TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, ok_prop, c(NA, FALSE, TRUE), TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank[, 0], er, ok_prop[0, ], logical(0), TRUE, "invalid nuisance bank dimensions"),
    list(rec, bank, er, ok_prop, ok_tail, FALSE, "nuisance ARD currently requires three states"),
    list(rec, bank, two_off, ok_prop, ok_tail, TRUE, "invalid nuisance rate index"),
    list(rec, bank3, seven, ok_prop, ok_tail, FALSE, "invalid nuisance rate index"),
    list(rec, bank3, diag_one, ok_prop, ok_tail, FALSE, "invalid nuisance rate index"),
    list(rec, bank, er, nan_prop, ok_tail, TRUE, "invalid nuisance proposal bounds/tail"),
    list(rec, bank, er, flipped, ok_tail, TRUE, "invalid nuisance proposal bounds/tail"),
    list(rec, bank, er, ok_prop, c(TRUE, NA, TRUE), TRUE, "invalid nuisance proposal bounds/tail"))
  for (cs in cases) {
    expect_error(do.call(nuis_prepare, cs[1:6]), cs[[7]], fixed = TRUE)
  }
  # A 2 off the diagonal is a valid three-state rate index.
  two3 <- rate_pattern(3, "ARD")
  two3[two3 > 2] <- 2L
  expect_s3_class(nuis_prepare(rec, bank3, two3, ok_prop, ok_tail, FALSE), "tarnwick_nuisance_workspace")
  poly <- bounds_record(ape::read.tree(text = "(a:1,b:1,(c:1,d:1):1,(e:1,f:1):1);"))
  expect_error(nuis_prepare(poly, bank, er, ok_prop, ok_tail), "nuisance tests require a binary tree",
               fixed = TRUE)
})

test_that("mixture bounds contain the exact log mean density at points inside the components", {
  skip_if_not_installed("Rmpfr")
  set.seed(64)
  n <- 30
  M <- 4
  centre <- matrix(runif(n * M, -800, 5), n)
  comps <- lapply(seq_len(M), function(m) {
    w <- runif(n, 0, 2) * (runif(n) < 0.7)
    cbind(centre[, m] - w, centre[, m] + w)
  })
  comps[[2]][1:3, ] <- -Inf                 # a component with no mass on these items
  comps[[3]][4, 1] <- -Inf                  # unbounded below only
  b <- mixture(comps)
  expect_identical(dimnames(b), list(NULL, c("lower", "upper")))
  for (i in seq_len(n)) {
    for (rep in 1:4) {
      pts <- vapply(comps, function(cm) {
        if (cm[i, 2] == -Inf) return(-Inf)
        lo <- max(cm[i, 1], cm[i, 2] - 50)
        if (rep == 1) cm[i, 2] else if (rep == 2) lo else runif(1, lo, cm[i, 2])
      }, 0)
      ref <- log(sum(exp(mp(pts[is.finite(pts)]))) / M)
      expect_true(encloses(b[i, 1], b[i, 2], ref), info = paste(i, rep))
    }
  }
  # Narrow components give narrow bounds.
  point <- lapply(1:3, function(m) cbind(c(-1, -500), c(-1, -500) + 1e-12 * m))
  pb <- mixture(point)
  expect_lte(max(pb[, 2] - pb[, 1]), 1e-9)

  one <- matrix(c(-2, -700, 0, -1, -699, 0), 3)
  r1 <- mixture(list(one))
  expect_true(all(r1[, 1] <= one[, 1] & r1[, 2] >= one[, 2]))
  expect_true(all(ulps(r1[, 1], one[, 1], pmax(abs(one[, 1]), 1)) <= 16 &
                  ulps(one[, 2], r1[, 2], pmax(abs(one[, 2]), 1)) <= 16))
  expect_identical(unname(mixture(list(matrix(-Inf, 1, 2), matrix(-Inf, 1, 2)))), matrix(-Inf, 1, 2))
  up_inf <- mixture(list(matrix(c(-1, Inf), 1), matrix(c(-3, -2), 1)))
  expect_identical(up_inf[1, 2], c(upper = Inf))
  expect_true(up_inf[1, 1] <= -1 - log(2))
})

test_that("mixture and gamma messages, and the confidence allowance", {
  cases <- list(
    list(list(), "empty nuisance proposal mixture"),
    list(list(matrix(0, 2, 3)), "invalid mixture component bounds"),
    list(list(c(0, 1)), "invalid mixture component bounds"),
    list(list(matrix(0, 2, 2), matrix(0, 3, 2)), "inconsistent mixture bounds"),
    list(list(matrix(0, 2, 2), matrix(0, 2, 1)), "inconsistent mixture bounds"),
    list(list(matrix(c(0, NaN, 1, 1), 2)), "invalid mixture bounds"),
    list(list(matrix(c(0, 2, 1, 1), 2)), "invalid mixture bounds"))
  for (cs in cases) expect_error(mixture(cs[[1]]), cs[[2]], fixed = TRUE)

  expect_identical(add_gamma(0.2, 0.3, 0.05), c(0.25 - 2^-55, 0.35 + 2^-54))
  expect_identical(add_gamma(0.5, 0.98, 0.05)[2], 1)
  expect_identical(add_gamma(0, 0, 0), c(0, 2^-1074))
  bad <- list(c(0.2, 0.3, 1), c(0.2, 0.3, -0.1), c(0.2, 0.3, NaN), c(0.3, 0.2, 0.1),
              c(-0.1, 0.2, 0.1), c(0.2, 1.1, 0.1), c(NA, 0.2, 0.1), c(0.2, Inf, 0.1))
  for (b in bad) {
    expect_error(add_gamma(b[1], b[2], b[3]), "invalid nuisance bound addition", fixed = TRUE)
  }
})
