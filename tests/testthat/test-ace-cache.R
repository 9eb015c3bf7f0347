# The three-state exponent cache, driven directly from a small C++ probe that
# is compiled against the package sources (source tree only).

test_that("the exponent cache hits, evicts the least recently used and resets on a new rounding mode", {
  src <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  skip_if_not(file.exists(file.path(src, "ace", "exponent_cache.cpp")), "package sources not found")
  old <- Sys.getenv("PKG_CPPFLAGS")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
  on.exit(Sys.setenv(PKG_CPPFLAGS = old))
  env <- new.env()
  Rcpp::sourceCpp(test_path("cpp", "ace_cache_probe.cpp"), env = env)

  triple <- function(i) -c(3 * i - 2, 3 * i - 1, 3 * i) / 10
  runs <- rbind(
    triple(1), triple(1),                         # 3 fills, then all hits
    t(vapply(2:8, triple, numeric(3))),           # 24 slots in use
    triple(1),                                    # hit, refreshes the oldest
    triple(9),                                    # evicts triple 2, the least recent
    triple(1),                                    # still cached
    triple(2),                                    # evicted: computed again
    c(0, -0, 0),                                  # -0 and 0 differ bitwise; 0 twice shares a slot
    triple(5))                                    # computed under an upward rounding mode
  upward <- c(rep(FALSE, nrow(runs) - 1), TRUE)
  res <- env$ace_cache_probe(runs, upward)
  expect_identical(res[, 1], c(3, 3, 6, 9, 12, 15, 18, 21, 24, 24, 27, 27, 30, 32, 35))
  expect_identical(res[, 2], c(1:14, 1))
  expect_identical(res[, 3], c(3, 3, 6, 9, 12, 15, 18, 21, 24, 24, 24, 24, 24, 24, 3))
})
