# Taylor models of the shared three-state generator, through a stand-alone
# driver built from the package sources: every enclosure is checked at rate
# vectors sampled in its box against 200-bit references.

skip_if_not_installed("Rmpfr")

variable_line <- function(x, k) sprintf("variable %s %s %d", hexd(x[1]), hexd(x[2]), k)

test_that("sums, differences and products enclose the function at every point of the box", {
  cases <- list(
    list(op = "product", x = c(0.5, 2), kx = 0, y = c(1, 3), ky = 1, f = function(x, y) x * y),
    list(op = "product", x = c(0.5, 2), kx = 0, y = c(0.5, 2), ky = 0, f = function(x, y) x * x),
    list(op = "product", x = c(-1, 0.25), kx = 3, y = c(-2, -1.5), ky = 5, f = function(x, y) x * y),
    list(op = "difference", x = c(1, 3), kx = 2, y = c(1, 3), ky = 4, f = function(x, y) x - y),
    list(op = "sum", x = c(-1, 2), kx = 2, y = c(0.25, 0.5), ky = 5, f = function(x, y) x + y)
  )
  set.seed(11)
  for (cs in cases) {
    vars <- run_taylor(c(variable_line(cs$x, cs$kx), variable_line(cs$y, cs$ky)))
    out <- run_taylor(paste(cs$op, model_line(as_model(vars[[1]])), model_line(as_model(vars[[2]]))))
    m <- as_model(out[[1]])
    shared <- cs$kx == cs$ky
    for (i in 1:6) {
      x <- if (i <= 2) cs$x[i] else runif(1, cs$x[1], cs$x[2])
      y <- if (shared) x else if (i <= 2) cs$y[3 - i] else runif(1, cs$y[1], cs$y[2])
      u <- mp200(rep(0, 6))
      mx <- as_model(vars[[1]])
      my <- as_model(vars[[2]])
      u[cs$kx + 1] <- (mp200(x) - mx$c[1]) / mx$g[cs$kx + 1, 2]
      u[cs$ky + 1] <- (mp200(y) - my$c[1]) / my$g[cs$ky + 1, 2]
      expect_true(model_encloses(m, u, mp200(cs$f(x, y))), info = paste(cs$op, cs$kx, cs$ky, i))
    }
  }
})

test_that("a shared variable cancels in differences and a point interval is a constant", {
  out <- run_taylor(c(variable_line(c(1, 3), 2), variable_line(c(1, 3), 4),
                      variable_line(c(2, 2), 1)))
  same <- as_model(out[[1]])
  other <- as_model(out[[2]])
  point <- as_model(out[[3]])
  expect_identical(c(point$c, point$range), c(2, 2, 2, 2))
  expect_true(all(c(point$r, point$g) == 0))
  d <- run_taylor(c(paste("difference", model_line(same), model_line(same)),
                    paste("difference", model_line(same), model_line(other)),
                    paste("product", model_line(point), model_line(same)),
                    paste("scale", model_line(same), hexd(2), hexd(2))))
  expect_lt(diff(as_model(d[[1]])$range), 1e-14)
  expect_gte(diff(as_model(d[[2]])$range), 4)
  expect_identical(d[[3]], d[[4]])
})

# Three-state boxes: six distinct rates, and a symmetric model whose
# reverse rates share one variable.
taylor_boxes <- list(
  list(lower = c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4), width = 0.04, index = c(0, 1, 2, 3, 0, 4, 5, 6, 0)),
  list(lower = c(1.5, 0.7, 0.2, 0, 0, 0), width = 0.1, index = c(0, 1, 2, 1, 0, 3, 2, 3, 0))
)

test_that("transition models enclose exp(tQ) at sampled rate vectors, over long and short branches", {
  rec <- unclass(bounds_record(bounds_tree(5, 3)))
  rec$branch_length_by_node[rec$branch_length_by_node > 0][1:2] <- c(0.004, 2.5)
  lengths <- sort(unique(rec$branch_length_by_node[rec$parent != 0]))
  set.seed(5)
  for (b in seq_along(taylor_boxes)) {
    box <- taylor_boxes[[b]]
    lower <- box$lower
    upper <- box$lower * (1 + box$width)
    line <- paste("transitions", paste(hexd(c(lower, upper)), collapse = " "),
                  paste(box$index, collapse = " "))
    out <- run_taylor(c(tree_line(rec), line))[[2]]
    expect_false(is.character(out), info = out)
    models <- as_models(out, 9 * length(lengths))
    for (rates in box_samples(lower, upper)) {
      u <- rate_variables(rates, lower, upper)
      q <- mp_generator(rates, box$index)
      for (i in seq_along(lengths)) {
        p <- mp_expm(q, lengths[i])
        for (n in 1:9) {
          ref <- p[(n - 1) %/% 3 + 1, (n - 1) %% 3 + 1]
          expect_true(model_encloses(models[[(i - 1) * 9 + n]], u, ref),
                      info = sprintf("box %d length %g entry %d", b, lengths[i], n))
        }
      }
    }
  }
})

test_that("budget and scaling failures are of the overflow kind, contradictions are errors", {
  rec <- unclass(bounds_record(bounds_tree(4, 8)))
  long <- rec
  long$branch_length_by_node[long$branch_length_by_node > 0][1] <- 4e6
  transitions <- function(lower, upper, index = 1:9 * c(0, 1, 1, 1, 0, 1, 1, 1, 0)) {
    index[index > 0] <- 1:6
    paste("transitions", paste(hexd(c(lower, upper)), collapse = " "), paste(index, collapse = " "))
  }
  huge <- model_line(list(c = c(1e308, 1e308), r = c(0, 0), range = c(0, 1e308),
                          g = rbind(c(1e307, 1e307), matrix(0, 5, 2))))
  cases <- list(
    list(lines = c(tree_line(rec), transitions(rep(0, 6), rep(0, 6))),
         out = "overflow shared-Q uniformization scale"),
    list(lines = c(tree_line(long), transitions(rep(0.5, 6), rep(0.6, 6))),
         out = "overflow shared-Q stiff scaling budget"),
    list(lines = c(tree_line(rec), "bank 0.9 1", transitions(rep(0.5, 6), rep(0.6, 6))),
         out = "error inconsistent shared-Q enclosure"),
    list(lines = paste("scale", huge, hexd(4), hexd(4)), out = "overflow shared-Q Taylor range overflow"),
    list(lines = "posexp 1 800", out = "overflow shared-Q weight scaling"),
    list(lines = "deep_message 1e-160", out = "overflow shared-Q message scaling")
  )
  for (cs in cases) {
    out <- run_taylor(cs$lines)
    expect_identical(out[[length(out)]], cs$out)
  }
  # A stiff branch just inside the budget still encloses a valid matrix.
  ok <- long
  ok$branch_length_by_node[ok$branch_length_by_node == 4e6] <- 1e5
  out <- run_taylor(c(tree_line(ok), transitions(rep(0.5, 6), rep(0.6, 6))))[[2]]
  expect_false(is.character(out))
})

# Small tree, patterns with missing tips, repeated columns and shared
# subtrees.
taylor_fixture <- function() {
  rec <- unclass(bounds_record(bounds_tree(6, 21)))
  patterns <- cbind(c(1, 1, 2, 3, 3, 1), c(1, 1, 2, 3, 3, 2), c(NA, 2, 2, 2, 1, 1),
                    c(3, 3, 3, 3, 3, 3), c(1, 2, 3, NA, NA, 2), c(2, 2, 1, 1, 3, 3))
  storage.mode(patterns) <- "integer"
  list(rec = rec, patterns = patterns, box = taylor_boxes[[1]])
}

box_line <- function(box, lower, upper) {
  paste("transitions", paste(hexd(c(lower, upper)), collapse = " "), paste(box$index, collapse = " "))
}

# scale, log-likelihood and value model of each pattern in a driver line.
as_likelihoods <- function(x, offset = 0) {
  n <- (length(x) - offset) / 21
  lapply(seq_len(n), function(j) {
    y <- x[offset + (j - 1) * 21 + 1:21]
    list(scale = y[1], log = y[2:3], value = as_model(y[4:21]))
  })
}

test_that("Taylor pattern likelihoods enclose pruned likelihoods; the repeat plan agrees bit for bit", {
  fx <- taylor_fixture()
  lower <- fx$box$lower
  upper <- lower * 1.04
  out <- run_taylor(c(tree_line(fx$rec), box_line(fx$box, lower, upper),
                      paste("likelihood", pattern_numbers(fx$patterns)),
                      paste("plan", pattern_numbers(fx$patterns))))
  direct <- out[[3]]
  planned <- out[[4]]
  expect_identical(planned[-(1:2)], direct)
  liks <- as_likelihoods(direct)

  rec <- fx$rec
  expect_identical(planned[1:2], c(distinct_subtrees(rec, fx$patterns),
                                   (rec$n_total - rec$n_tip) * ncol(fx$patterns)))

  set.seed(2)
  for (rates in box_samples(lower, upper)) {
    u <- rate_variables(rates, lower, upper)
    ref <- mp_likelihoods(rec, fx$patterns, mp_generator(rates, fx$box$index))
    for (j in seq_along(liks)) {
      expect_true(encloses(liks[[j]]$log[1], liks[[j]]$log[2], log(ref[j])), info = j)
      expect_true(model_encloses(liks[[j]]$value, u, ref[j] / mp200(2)^liks[[j]]$scale), info = j)
    }
  }
})

# Self-normalised importance-sampling p-value: the tail share of
# likelihood / proposal density.
mp_pvalue <- function(lik, pattern_of_column, proposal, tail) {
  w <- lik[pattern_of_column + 1] / exp(mp200(proposal))
  sum(w[tail == 1]) / sum(w)
}

rank_line <- function(gamma, bounds, pattern_of_column, proposal, tail) {
  paste("rank", hexd(gamma), paste(hexd(bounds), collapse = " "), length(pattern_of_column),
        paste(pattern_of_column, collapse = " "), paste(hexd(t(proposal)), collapse = " "),
        paste(tail, collapse = " "))
}

test_that("the separator's p-value bounds hold at every sampled rate vector of the box", {
  fx <- taylor_fixture()
  lower <- fx$box$lower
  upper <- lower * 1.02
  set.seed(9)
  pattern_of_column <- c(0, 1, 2, 3, 4, 5, 1, 2, 2, 5, 0, 4)
  n <- length(pattern_of_column)
  centre <- -7 + rnorm(n)
  proposal <- cbind(centre - 0.01, centre + 0.01)
  tail <- c(1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0)
  samples <- lapply(box_samples(lower, upper, n_random = 3), function(rates) {
    lik <- mp_likelihoods(fx$rec, fx$patterns, mp_generator(rates, fx$box$index))
    lapply(list(proposal[, 1], proposal[, 2], runif(n, proposal[, 1], proposal[, 2])),
           function(q) list(p = mp_pvalue(lik, pattern_of_column, q, tail),
                            observed = lik[1] / exp(mp200(q[1]))))
  })
  samples <- unlist(samples, recursive = FALSE)
  # gamma cuts through the observed column's weights in this box.
  gamma <- median(vapply(samples, function(s) Rmpfr::asNumeric(s$observed), 0))

  out <- run_taylor(c(tree_line(fx$rec), box_line(fx$box, lower, upper),
                      paste("likelihood", pattern_numbers(fx$patterns)),
                      rank_line(0, c(0, 1), pattern_of_column, proposal, tail),
                      rank_line(0, c(0.05, 0.9), pattern_of_column, proposal, tail),
                      rank_line(0, c(0, 1), integer(0), matrix(0, 0, 2), integer(0)),
                      rank_line(gamma, c(0, 1), pattern_of_column, proposal, tail)))
  plain <- out[[4]]
  narrowed <- out[[5]]
  gamma_bounds <- out[[7]]
  expect_identical(out[[6]], c(0, 1))
  expect_lt(diff(plain), 0.5)
  expect_true(narrowed[1] >= 0.05 && narrowed[2] <= 0.9)
  # The constraint keeps only the rates where the observed weight reaches
  # gamma, and its multiples certify trial values that D alone cannot.
  expect_gte(gamma_bounds[1], plain[1])
  expect_lt(gamma_bounds[2], plain[2])
  for (s in samples) {
    expect_true(encloses(plain[1], plain[2], s$p))
    if (s$observed >= gamma) expect_true(encloses(gamma_bounds[1], gamma_bounds[2], s$p))
  }
})

test_that("the bisection never widens its bounds and needs a positive total weight", {
  zero <- model_line(as_model(numeric(18)))
  one <- model_line(as_model(c(1, 1, 0, 0, 1, 1, numeric(12))))
  half <- model_line(as_model(c(0.5, 0.5, 0, 0, 0.5, 0.5, numeric(12))))
  wide <- model_line(as_model(c(0.1, 1, 0, 0, 0.1, 1, numeric(12))))
  # p = A / (A + B) ranges over [1/11, 10/11]: no trial value inside
  # [0.3, 0.7] can be certified.
  out <- run_taylor(c(paste("probability", zero, zero, hexd(0.1), hexd(0.7), 0),
                      paste("probability", wide, wide, hexd(0.3), hexd(0.7), 0),
                      paste("probability", one, half, hexd(0), hexd(1), 0)))
  expect_identical(out[[1]], c(0.1, 0.7))
  expect_identical(out[[2]], c(0.3, 0.7))
  expect_true(encloses(out[[3]][1], out[[3]][2], mp200(2) / 3))
  expect_lt(diff(out[[3]]), 1e-9)
})
