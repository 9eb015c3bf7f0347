# What a reader sees: print and summary snapshots on a small fixture, one
# row per trait from as.data.frame, and every plot method on a null device.

small_fixture <- function() {
  set.seed(12)
  tree <- ape::rcoal(12)
  tree$tip.label <- sprintf("t%02d", 1:12)
  traits <- data.frame(size = round(ape::rTraitCont(tree), 3), noise = round(rnorm(12), 3),
                       binary = rep(0:1, 6), state = rep(c("a", "b", "c"), 4),
                       row.names = tree$tip.label)
  traits$binary <- as.integer(traits$size > stats::median(traits$size))
  list(tree = tree, traits = traits)
}

fitted_fixture <- function() {
  f <- small_fixture()
  set.seed(1)
  fits <- list(
    K = phylo_signal(f$tree, f$traits[c("size", "noise")], nsim = 99),
    D = phylo_d(f$tree, f$traits["binary"], nsim = 200),
    Mk = ancestral_states(f$tree, f$traits["state"], model = "SYM"),
    delta = phylo_delta(f$tree, f$traits["state"], sim = 500, burn = 50, thin = 5))
  # Last, so that its bootstrap leaves the draws of the others as they were.
  fits$lambda <- phylo_signal(f$tree, f$traits[c("size", "noise")], method = "lambda",
                              profile_points = 11, nsim = 199)
  fits[c("K", "lambda", "D", "Mk", "delta")]
}

test_that("print and summary read at a glance", {
  fits <- fitted_fixture()
  expect_snapshot({
    fits$K
    fits$lambda
    fits$D
    fits$Mk
    fits$delta
    summary(fits$K)
    summary(fits$D)
    summary(fits$Mk)
    summary(fits$delta)
    delta_control()
  })
})

test_that("many traits print as their first rows and a count of the rest", {
  f <- small_fixture()
  set.seed(3)
  X <- matrix(rnorm(12 * 25), 12, 25, dimnames = list(f$tree$tip.label, sprintf("x%02d", 1:25)))
  k <- phylo_signal(f$tree, X, nsim = 19)
  expect_snapshot({
    print(k, n = 3)
    print(summary(k), n = 2)
  })
  shown <- capture.output(print(k))
  expect_length(grep("^ +x[0-9]{2} ", shown), 20L)
  expect_identical(shown[length(shown)], "  ... and 5 more traits; as.data.frame() has every row")
  expect_identical(nrow(as.data.frame(k)), 25L)
  expect_error(print(k, n = 0), "n must be a whole number of at least 1.", fixed = TRUE)
})

test_that("as.data.frame gives one row per trait", {
  fits <- fitted_fixture()
  rows <- vapply(fits, function(f) nrow(as.data.frame(f)), 0L)
  expect_identical(unname(rows), c(2L, 2L, 1L, 1L, 1L))
  expect_identical(as.data.frame(fits$K)$trait, c("size", "noise"))
  expect_identical(as.data.frame(fits$D)$D, fits$D$D)
})

test_that("plot methods draw on a null device", {
  fits <- fitted_fixture()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (f in fits) expect_invisible(plot(f))
  expect_invisible(plot(fits$K, trait = "noise"))
  f <- small_fixture()
  bare <- phylo_signal(f$tree, f$traits[c("size", "noise")], nsim = 9, keep_sims = FALSE)
  expect_identical(names(bare$sims), c("size", "noise"))
  expect_error(plot(bare), "the simulated K were not kept; rerun with keep_sims = TRUE.",
               fixed = TRUE)
  expect_error(plot(fits$K, trait = "none"), "trait 'none' is not among the traits of this result.",
               fixed = TRUE)
})

test_that("plots keep the observed value and the top of the profile on their axes", {
  fits <- fitted_fixture()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # A null far below the observed K, as for a strongly structured trait.
  far <- fits$K
  far$sims$size <- c(far$table$K[1], seq(0.01, 0.2, length.out = 99))
  plot(far, trait = "size")
  expect_gte(max(graphics::axTicks(1)), far$table$K[1])
  expect_lte(min(graphics::axTicks(1)), 0.01)
  # One very low end of the profile does not flatten the curve near its top.
  lam <- fits$lambda
  trait <- lam$table$trait[1]
  lam$profiles[[trait]]$logLik[1] <- -1e4
  plot(lam, trait = trait)
  top <- max(lam$profiles[[trait]]$logLik)
  expect_gte(graphics::par("usr")[4], top)
  expect_gte(graphics::par("usr")[3], top - 11)
})
