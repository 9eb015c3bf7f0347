# Three-state fits keep the exponential factors of recent eigenvalues from
# evaluation to evaluation; what an optimiser sees must not depend on them.

test_that("revisited, evicted and new rate vectors give exactly a fresh workspace's values", {
  tree <- ace_tree(40, seed = 12)
  set.seed(13)
  x <- sample.int(3L, 40L, replace = TRUE)
  pattern <- ace_pattern(3, "ARD")
  prepare <- function() tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, x, pattern, 1L)
  distinct <- lapply(1:12, function(i) round(runif(6, 0.05, 2), 3))
  # A run of new vectors fills the cache; revisits of the latest ones find
  # them, revisits of the first ones come after those were pushed out.
  visits <- c(1:3, 1:3, 4:12, 10:12, 1:2, 12, 5)
  ws <- prepare()
  on.exit(tw_call("fast_ace_fit_release_cpp", ws))
  for (i in visits) {
    par <- distinct[[i]]
    fresh <- prepare()
    expect_identical(tw_call("fast_ace_fit_deviance_cpp", ws, par, FALSE),
                     tw_call("fast_ace_fit_deviance_cpp", fresh, par, FALSE), label = paste("visit", i))
    expect_identical(tw_call("fast_ace_fit_liks_cpp", ws, par, FALSE, FALSE),
                     tw_call("fast_ace_fit_liks_cpp", fresh, par, FALSE, FALSE), label = paste("visit", i))
    tw_call("fast_ace_fit_release_cpp", fresh)
  }
})
