# Bootstrap summaries of null statistics, per-clade K permutation tests and
# the Brownian calibration of the among-clade spread of K.

boot_summary <- function(values, observed, return_null = FALSE) {
  tw_call("heterogeneity_bootstrap_summary_cpp", values, observed, return_null)
}
boot_bounds <- function(values, observed) tw_call("heterogeneity_bootstrap_bounds_cpp", values, observed)

test_that("bootstrap summaries and bounds follow the Monte Carlo p-value formulas", {
  set.seed(3)
  base <- c(runif(96, 0, 1), 2, 3, 1.5, 1.5)   # four values >= 1.5, one tie
  with_nan <- replace(base, c(5, 17, 60), NaN)  # the ties and exceedances kept
  mixed <- replace(base, c(5, 17, 60), c(NA, Inf, -Inf))
  cases <- list(
    list(v = base, obs = 1.5, P = 5 / 101, mcse = sqrt(100 * 0.04 * 0.96) / 101, n_ok = 100L,
         e = 4L, lower = 5 / 101, upper = 5 / 101),
    list(v = with_nan, obs = 1.5, P = NA, mcse = NA, n_ok = 97L, e = NA, lower = 5 / 101,
         upper = 8 / 101),
    list(v = mixed, obs = 1.5, P = NA, mcse = NA, n_ok = 97L, e = NA, lower = 5 / 101,
         upper = 8 / 101),
    list(v = base, obs = 0, P = 1, mcse = 0, n_ok = 100L, e = 100L, lower = 1, upper = 1),
    list(v = base, obs = 10, P = 1 / 101, mcse = 0, n_ok = 100L, e = 0L, lower = 1 / 101,
         upper = 1 / 101),
    # A valid summary reports its count whatever the observed value.
    list(v = base, obs = NA_real_, P = NA, mcse = NA, n_ok = 100L, e = 0L, lower = NA, upper = NA),
    list(v = base, obs = -Inf, P = NA, mcse = NA, n_ok = 100L, e = 100L, lower = NA, upper = NA),
    list(v = c(0.3, 0.7), obs = 0.5, P = 2 / 3, mcse = sqrt(2 * 0.25) / 3, n_ok = 2L, e = 1L,
         lower = 2 / 3, upper = 2 / 3),
    list(v = 0.4, obs = 0.1, P = NA, mcse = NA, n_ok = 1L, e = NA, lower = NA, upper = NA),
    list(v = numeric(0), obs = 0.1, P = NA, mcse = NA, n_ok = 0L, e = NA, lower = NA, upper = NA))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    s <- boot_summary(cs$v, cs$obs)
    b <- boot_bounds(cs$v, cs$obs)
    info <- paste("case", k)
    expect_named(s, c("P_heterogeneity", "MCSE_P_heterogeneity", "null_mean", "null_upper",
                      "nsim_successful", "exceedance_count", "null"))
    expect_equal(s$P_heterogeneity, as.double(cs$P), tolerance = 1e-15, info = info)
    expect_equal(s$MCSE_P_heterogeneity, as.double(cs$mcse), tolerance = 1e-15, info = info)
    expect_identical(s$nsim_successful, cs$n_ok, info = info)
    expect_identical(s$exceedance_count, as.integer(cs$e), info = info)
    expect_null(s$null)
    if (is.na(cs$P)) {
      expect_identical(c(s$null_mean, s$null_upper), c(NA_real_, NA_real_), info = info)
    } else {
      expect_equal(s$null_mean, mean(cs$v), tolerance = 1e-15, info = info)
      expect_equal(s$null_upper, unname(quantile(cs$v, 0.95, type = 7)), tolerance = 1e-15,
                   info = info)
    }
    expect_named(b, c("finite_exceedance_count", "P_heterogeneity_lower", "P_heterogeneity_upper"))
    expect_identical(b$finite_exceedance_count,
                     if (is.na(cs$lower)) NA_integer_ else sum(cs$v[is.finite(cs$v)] >= cs$obs),
                     info = info)
    expect_equal(c(b$P_heterogeneity_lower, b$P_heterogeneity_upper), as.double(c(cs$lower, cs$upper)),
                 tolerance = 1e-15, info = info)
  }
})

test_that("the summary hands back every null value unchanged on request", {
  v <- c(0.5, NA, NaN, Inf, 2)
  s <- boot_summary(v, 1, TRUE)
  expect_identical(s$null, v)
  expect_identical(is.na(s$null) & !is.nan(s$null), c(FALSE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(boot_summary(1:3, 2L, TRUE)$null, c(1, 2, 3))
  expect_error(boot_summary(c("a", "b"), 1, FALSE), "Not compatible with requested type",
               fixed = TRUE)
})

test_that("Brownian K draws the documented normals in preorder, whatever the block size", {
  set.seed(21)
  trees <- list(k_random_tree(30, polytomies = TRUE, singles = 2), k_random_tree(9, ultrametric = TRUE))
  for (tree in trees) {
    record <- tw_compile(tree)
    set.seed(4)
    expected <- hk_bm_k(record, 23)
    after <- .Random.seed
    for (block in c(1L, 7L, 23L, .Machine$integer.max)) {
      set.seed(4)
      expect_identical(tw_call("heterogeneity_bm_k_cpp", record, 23L, block), expected)
      expect_identical(.Random.seed, after)
    }
  }
  # The batch reader accepts 0-based child lists without a root field.
  record <- unclass(tw_compile(trees[[2]]))
  zero <- k_edit(record, child_ptr = record$child_ptr - 1L, children = record$children - 1L,
                 root = NULL, children_ptr = NULL, children_offset = NULL)
  set.seed(4)
  expected <- hk_bm_k(record, 5)
  set.seed(4)
  expect_identical(tw_call("heterogeneity_bm_k_cpp", zero, 5L, 2L), expected)
})

test_that("the calibration's null is the spread of log K across clades of the same draws", {
  set.seed(8)
  trees <- list(k_random_tree(12), k_random_tree(20, polytomies = TRUE),
                k_random_tree(7, ultrametric = TRUE, singles = 1))
  records <- lapply(trees, tw_compile)
  nsim <- 40
  set.seed(99)
  K <- vapply(records, hk_bm_k, numeric(nsim), nsim = nsim)
  after <- .Random.seed
  spread <- apply(log(K), 1, sd)
  for (observed in c(0, unname(quantile(spread, 0.7)), 50)) {
    set.seed(99)
    res <- hk_calibrate(records, observed, nsim, bm_block = 16L)
    expect_identical(.Random.seed, after)
    expect_named(res, c("clade_mean", "clade_lower", "clade_upper", "nsim_successful",
                        "exceedance_count", "P_BM", "MCSE_P_BM", "BM_mean", "BM_upper", "null"))
    expect_equal(res$null, spread, tolerance = 1e-12)
    expect_equal(res$clade_mean, colMeans(K), tolerance = 1e-14)
    expect_equal(res$clade_lower, unname(apply(K, 2, quantile, 0.025, type = 7)), tolerance = 1e-14)
    expect_equal(res$clade_upper, unname(apply(K, 2, quantile, 0.975, type = 7)), tolerance = 1e-14)
    e <- sum(spread >= observed)
    q <- e / nsim
    expect_identical(res$nsim_successful, as.integer(nsim))
    expect_identical(res$exceedance_count, as.integer(e))
    expect_equal(res$P_BM, (1 + e) / (1 + nsim), tolerance = 1e-15)
    expect_equal(res$MCSE_P_BM, sqrt(nsim * q * (1 - q)) / (1 + nsim), tolerance = 1e-15)
    expect_equal(res$BM_mean, mean(spread), tolerance = 1e-12)
    expect_equal(res$BM_upper, unname(quantile(spread, 0.95, type = 7)), tolerance = 1e-12)
  }
  expect_identical(res$P_BM, 1 / (1 + nsim))
  set.seed(99)
  expect_null(hk_calibrate(records, 0.1, nsim, return_null = FALSE)$null)
})

test_that("degenerate simulations are data: NA summaries, not errors", {
  set.seed(5)
  records <- list(tw_compile(k_random_tree(10)), hk_overflow_cherry())
  nsim <- 60
  set.seed(17)
  K <- vapply(records, hk_bm_k, numeric(nsim), nsim = nsim)
  bad <- is.nan(K[, 2])
  expect_true(any(bad) && !all(bad))
  set.seed(17)
  res <- hk_calibrate(records, 0.2, nsim)
  expect_identical(is.na(res$null), bad)
  expect_equal(res$null[!bad], apply(log(K[!bad, ]), 1, sd), tolerance = 1e-12)
  expect_identical(res$nsim_successful, sum(!bad))
  expect_equal(res$clade_mean[1], mean(K[, 1]), tolerance = 1e-14)
  expect_identical(c(res$clade_mean[2], res$clade_lower[2], res$clade_upper[2]), rep(NA_real_, 3))
  expect_identical(res$exceedance_count, NA_integer_)
  expect_identical(c(res$P_BM, res$MCSE_P_BM, res$BM_mean, res$BM_upper), rep(NA_real_, 4))
})

test_that("the K calibration routines reject bad dimensions with their messages", {
  record <- tw_compile(k_random_tree(6))
  flat <- tw_compile(ape::read.tree(text = "((a:1,b:0):1,c:2);"))
  cases <- list(
    list(quote(tw_call("heterogeneity_bm_k_cpp", record, 1L, 5L)), "invalid BM simulation dimensions"),
    list(quote(tw_call("heterogeneity_bm_k_cpp", record, 5L, 0L)), "invalid BM simulation dimensions"),
    list(quote(tw_call("heterogeneity_bm_k_cpp", flat, 5L, 5L)),
         "fast_k_tree_batch_cpp currently requires strictly positive branch lengths."),
    list(quote(tw_call("heterogeneity_bm_k_cpp", list(n_tip = 2), 5L, 5L)),
         "compiled_tree must contain n_tip and n_total."),
    list(quote(hk_calibrate(list(record), 0.1, 5)), "invalid BM calibration dimensions"),
    list(quote(hk_calibrate(list(record, record), 0.1, 1)), "invalid BM calibration dimensions"),
    list(quote(hk_calibrate(list(record, record), NA_real_, 5)), "invalid BM calibration dimensions"),
    list(quote(hk_calibrate(list(record, record), Inf, 5)), "invalid BM calibration dimensions"),
    list(quote(hk_calibrate(list(record, record), 0.1, 5, bm_block = 0L)),
         "invalid BM simulation dimensions"),
    list(quote(hk_calibrate(list(record, flat), 0.1, 5)),
         "fast_k_tree_batch_cpp currently requires strictly positive branch lengths."))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("local K tests run the permutation driver once per tree record, clade by clade", {
  set.seed(31)
  tree_a <- k_random_tree(14)
  tree_b <- k_random_tree(9, polytomies = TRUE)
  rec_a <- tw_compile(tree_a)
  rec_b <- tw_compile(tree_b)
  twin_1 <- tw_compile(tree_b)   # equal to rec_b, but separate objects: separate groups
  twin_2 <- tw_compile(tree_b)
  y <- function(n) rnorm(n)
  # Clade 1: traits 1, 2 and 4 share rec_a, trait 3 is on rec_b; trait 2 is
  # not eligible and trait 4 is constant (no finite observed K).
  # Clade 2: no cache. Clade 3: two equal records, one trait each, trait 4 missing.
  cores <- list(list(rec_a, rec_a, rec_b, rec_a), NULL, list(twin_1, NULL, twin_2, NULL))
  data <- list(list(y(14), y(14), y(9), rep(2, 14)), NULL, list(y(9), NULL, y(9), NULL))
  eligible <- c(TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, FALSE)
  nsim <- 30
  driver <- function(record, values) {
    k_perm(record, do.call(cbind, values), nsim, return_sim = FALSE, include_observed = TRUE,
           simulation_chunk = 7L)
  }
  for (budget in list(NULL, 0.001)) {
    k_with_budget(budget, {
      set.seed(12)
      runs <- list(driver(rec_a, data[[1]][c(1, 4)]), driver(rec_b, data[[1]][3]),
                   driver(twin_1, data[[3]][1]), driver(twin_2, data[[3]][3]))
      after <- .Random.seed
      set.seed(12)
      res <- hk_signal(cores, data, eligible, nsim, simulation_chunk = 7L)
    })
    expect_identical(.Random.seed, after)
    expect_named(res, c("P", "nsim_successful"))
    P <- rep(NA_real_, 12)
    P[c(1, 4, 3, 9, 11)] <- c(runs[[1]]$P, runs[[2]]$P, runs[[3]]$P, runs[[4]]$P)
    expect_identical(res$P, P)
    expect_identical(res$nsim_successful, c(30L, 0L, 30L, 0L, 0L, 0L, 0L, 0L, 30L, 0L, 30L, 0L))
  }
  expect_true(all(is.finite(P[c(1, 3, 9, 11)])))
})

test_that("local K tests check their caches with their messages", {
  rec <- tw_compile(k_random_tree(5))
  good_cores <- list(list(rec, rec))
  good_data <- list(list(rnorm(5), rnorm(5)))
  cases <- list(
    list(list(), list(), logical(0), 5, "invalid local K signal dimensions"),
    list(good_cores, list(), c(TRUE, TRUE), 5, "invalid local K signal dimensions"),
    list(list(NULL, NULL), list(NULL, NULL), c(TRUE, TRUE, TRUE), 5, "invalid local K signal dimensions"),
    list(good_cores, good_data, c(TRUE, TRUE), 0, "invalid local K signal dimensions"),
    list(list(list(rec)), good_data, c(TRUE, TRUE), 5, "inconsistent local K scan cache"),
    list(good_cores, list(list(1)), c(TRUE, TRUE), 5, "inconsistent local K scan cache"),
    list(good_cores, list(NULL), c(TRUE, TRUE), 5, "inconsistent local K scan cache"),
    list(list(list(rec, NULL)), good_data, c(TRUE, TRUE), 5, "missing eligible local K core"),
    list(good_cores, list(list(rnorm(5), rnorm(4))), c(TRUE, TRUE), 5, "inconsistent local K trait cache"),
    list(good_cores, list(list(rnorm(5), letters[1:5])), c(TRUE, TRUE), 5,
         "inconsistent local K trait cache"),
    list(good_cores, list(list(rnorm(5), c(1, 2, NA, 4, 5))), c(TRUE, TRUE), 5,
         "X must contain only finite values."),
    list(list(list(list(n_tip = 5L), rec)), good_data, c(TRUE, TRUE), 5,
         "compiled_tree is missing canonical tree-core fields."))
  for (cs in cases) {
    expect_error(hk_signal(cs[[1]], cs[[2]], cs[[3]], cs[[4]]), cs[[5]], fixed = TRUE)
  }
  # Traits that are not eligible (FALSE or NA) are never read.
  for (flag in c(FALSE, NA)) {
    res <- hk_signal(list(list(rec, NULL)), list(list(rnorm(5), "junk")), c(TRUE, flag), 5)
    expect_identical(res$nsim_successful, c(5L, 0L))
  }
})

test_that("an interrupt ends a long calibration and the routine runs again at once", {
  skip_on_os("windows")
  out <- run_interrupted(
    c("set.seed(1)",
      "trees <- lapply(1:2, function(i) { tr <- ape::rtree(1000)",
      "  .Call('_tarnwick_compile_tree_cpp', tr$edge, tr$edge.length, 1000, PACKAGE = 'tarnwick') })",
      "calibrate <- function(nsim) .Call('_tarnwick_heterogeneity_calibrate_cpp', trees, 0.1,",
      "  as.integer(nsim), 64L, FALSE, PACKAGE = 'tarnwick')"),
    "calibrate(1e6)",
    "cat(calibrate(20)$nsim_successful, '\\n')")
  expect_identical(out, c("interrupted", "20"))
})
