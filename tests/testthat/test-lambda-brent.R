# Brent search and the chi-square(1) tail, through a stand-alone driver built
# from the package sources (the helpers are internal to the C++ core).

brent_objectives <- list(
  function(x) (x - 1 / 3)^2,
  function(x) sin(3 * x) + x / 5,
  NULL,
  function(x) abs(x - 0.25),
  function(x) exp(x) - 2 * x
)

# R's optimize() runs the same Brent search; its golden-section constant is
# computed at run time and differs in the last bit, so the paths agree only to
# within the search tolerance.
test_that("the search agrees with R's optimize() on finite objectives", {
  cases <- data.frame(id = c(1, 2, 4, 5, 1, 5),
                      lower = c(0, 0, 0, -1, -2, 0),
                      upper = c(1, 4, 1, 2, 5, 3),
                      tol = c(1e-8, 1e-6, 1e-10, 1e-5, 1e-3, 1e-12))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    out <- as.numeric(strsplit(run_search_driver("brent", cs$id, cs$lower, cs$upper, cs$tol), " ")[[1]])
    ref <- optimize(brent_objectives[[cs$id]], c(cs$lower, cs$upper), tol = cs$tol)
    expect_lte(abs(out[1] - ref$minimum), cs$tol)
    expect_equal(out[2], ref$objective, tolerance = 1e-10, info = paste("case", i))
    expect_lte(out[3], 1001)
    expect_identical(out[4:5], c(0, 1))
  }
})

test_that("infinite values mark an undefined region without breaking the search", {
  out <- as.numeric(strsplit(run_search_driver("brent", 3, 0, 1, 1e-9), " ")[[1]])
  expect_equal(out[1], 0.7, tolerance = 1e-7)
  expect_equal(out[2], 0, tolerance = 1e-12)
  expect_identical(out[4], 0)
})

test_that("the global search finds the deeper of two wells and counts them", {
  # id, lower, upper, intervals; expected minimiser, basins, moved
  cases <- data.frame(id = c(6, 6, 1, 2, 5), lower = c(0, 0, 0, 0, 0), upper = c(1, 1, 1, 4, 3),
                      intervals = c(32, 8, 32, 32, 32), x = c(0.15, 0.62, 1 / 3, NA, log(2)),
                      basins = c(2, 2, 1, 3, 1), moved = c(1, 0, 0, NA, 0))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    out <- as.numeric(strsplit(run_search_driver("global", cs$id, cs$lower, cs$upper, 1e-9, cs$intervals),
                               " ")[[1]])
    info <- paste("case", i)
    # Never above the first search, and the right well.
    expect_lte(out[2], out[6], label = info)
    if (!is.na(cs$x)) expect_equal(out[1], cs$x, tolerance = 1e-4, info = info)
    expect_identical(out[3], cs$basins, info = info)
    if (!is.na(cs$moved)) expect_identical(out[4], cs$moved, info = info)
    # Unmoved: the first search's point, bit for bit.
    if (out[4] == 0) expect_identical(out[1:2], out[5:6], info = info)
  }
  # sin(3x) + x/5 on [0, 4]: the end 0 and the wells near 1.57 and 3.66; 1.57 is lowest.
  out <- as.numeric(strsplit(run_search_driver("global", 2, 0, 4, 1e-9, 32), " ")[[1]])
  ref <- optimize(brent_objectives[[2]], c(1, 2), tol = 1e-10)
  expect_equal(out[1:2], c(ref$minimum, ref$objective), tolerance = 1e-6)
})

test_that("chi-square(1) upper tail matches pchisq and is NA off its domain", {
  x <- c(0, 0.5, 3.841458820694124, 10, 60)
  got <- vapply(x, function(v) as.numeric(run_search_driver("chisq", v)), 0)
  expect_equal(got, pchisq(x, 1, lower.tail = FALSE), tolerance = 1e-12)
  expect_equal(got[3], 0.05, tolerance = 1e-12)
  expect_identical(run_search_driver("chisq", -1), "NA")
  expect_identical(run_search_driver("chisq", Inf), "NA")
})
