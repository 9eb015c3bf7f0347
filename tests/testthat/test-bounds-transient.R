# Transient enclosures of a fast, wide pair of rates, through the stand-alone
# driver and through the rate-box bound: every enclosure must contain the
# exact value computed in Rmpfr at rate vectors sampled in its box.

skip_if_not_installed("Rmpfr")

test_that("the log-mean, its derivative and the Poisson tail enclose their exact values", {
  logmean_exact <- function(a) if (a == 0) mp(0) else if (a == 1) mp(1) else (1 - mp(a)) / -log(mp(a))
  derivative_exact <- function(a) {
    y <- -log(mp(a))
    if (a == 1) mp(0.5) else (1 - mp(a) * (1 + y)) / (mp(a) * y^2)
  }
  points <- c(0, 1, 0.5, 0.1, 1e-300, 0.88, 0.9, 0.999999, 1 - 2^-50, 1 - 2^-53)
  out <- run_transient(c(sprintf("logmean_point %a", points), sprintf("logmean_derivative %a", points)))
  n <- length(points)
  for (i in seq_len(n)) {
    a <- points[i]
    m <- out[[i]]
    d <- out[[n + i]]
    expect_true(encloses(m[1], m[2], logmean_exact(a)), info = a)
    # Tight away from 1; within a few units of 1 the log enclosure reaches 0
    # and only [a, 1] remains.
    if (a < 0.9999) expect_lt(m[2] - m[1], 1e-13 * max(m[2], 1e-300))
    if (a == 0) {
      expect_identical(m, c(0, 0))
      expect_identical(d, c(0.5, Inf))
      next
    }
    if (a == 1) expect_identical(m, c(1, 1))
    expect_true(encloses(d[1], d[2], derivative_exact(a)), info = a)
    if (a > 1e-10) expect_lt(d[2] - d[1], 1e-12, label = paste("derivative width at", a))
  }
  tails <- list(c(0, 0), c(0.3, 0.3), c(1e-9, 1e-9), c(0.1, 0.7))
  out <- run_transient(sprintf("poisson_tail2 %a %a", sapply(tails, `[`, 1), sapply(tails, `[`, 2)))
  for (i in seq_along(tails)) {
    x <- mp(tails[[i]])
    exact <- 1 - exp(-x) * (1 + x)
    expect_true(encloses(out[[i]][1], out[[i]][2], exact), info = i)
    expect_gte(out[[i]][1], 0)
  }
  expect_lt(diff(out[[2]]), 1e-15)
})

model_of <- function(lo, hi, k = 0) as_model(run_taylor(sprintf("variable %a %a %d", lo, hi, k))[[1]])

# u of the value y of a variable model (midpoint m, half-width e).
variable_u <- function(m, y, k = 1) {
  u <- mp200(rep(0, 6))
  if (m$g[k, 2] > 0) u[k] <- (mp200(y) - mp200(m$c[1])) / mp200(m$g[k, 2])
  u
}

test_that("decay and the log-mean of a model enclose y^(t / t_min) and (1 - y) / (-ln y)", {
  set.seed(3)
  cases <- list(c(0.2, 0.6), c(0.5, 1), c(0, 0.3), c(0.97, 0.99))
  for (r in cases) {
    x <- model_of(r[1], r[2])
    line <- model_line(x)
    out <- run_transient(c(sprintf("decay %s %a %a", line, 2.7, 1), sprintf("decay %s %a %a", line, 0.3, 0.3),
                           paste("logmean", line)))
    decayed <- as_model(out[[1]])
    expect_identical(as_model(out[[2]]), x)
    mean_model <- as_model(out[[3]])
    for (y in c(r, runif(2, r[1], r[2]))) {
      u <- variable_u(x, y)
      expect_true(model_encloses(decayed, u, mp200(y)^mp200(2.7)), info = paste(r, y))
      exact <- if (y == 0) mp200(0) else if (y == 1) mp200(1) else (1 - mp200(y)) / -log(mp200(y))
      expect_true(model_encloses(mean_model, u, exact), info = paste(r, y))
    }
  }
  x <- model_line(model_of(0.2, 0.6))
  expect_identical(run_transient(sprintf("decay %s 1 %a", x, 5e-324))[[1]],
                   "overflow transient branch ratio")
})

test_that("meeting a model with a second one narrows its remainder; disjoint ranges contradict", {
  x <- model_of(1, 3)
  loose <- x
  loose$r <- c(-1, 1)
  loose$range <- c(-1, 5)
  out <- run_transient(c(paste("meet", model_line(loose), model_line(x)),
                         paste("meet", model_line(loose),
                               model_line(list(c = c(7, 8), r = c(0, 0), range = c(7, 8), g = matrix(0, 6, 2))))))
  met <- as_model(out[[1]])
  expect_identical(met$range, c(1, 3))
  expect_lt(diff(met$r), 1e-300)
  expect_true(met$r[1] <= 0 && met$r[2] >= 0)
  expect_identical(out[[2]], "error inconsistent shared-Q enclosure")
})

test_that("the context picks the pair with the slowest remainder and encloses its decay and split", {
  rec <- unclass(bounds_record(bounds_tree(5, 3)))
  lengths <- rec$branch_length_by_node[rec$parent != 0]
  t_min <- min(lengths)
  t_max <- max(lengths)
  cases <- list(
    list(box = transient_boxes$exchange, status = 3, edges = c(1, 3), delta = 0.05),
    list(box = transient_boxes$exit, status = 0, edges = c(1, 2), delta = 0.07),
    list(box = list(lower = rep(1, 6), upper = rep(1, 6)), status = 0, edges = c(1, 2), delta = 2),
    list(box = list(lower = rep(1, 6), upper = c(Inf, 1, 1, Inf, Inf, 1)), status = -1, delta = Inf),
    list(box = transient_boxes$alone, status = 3, edges = c(1, 3), delta = 0)
  )
  out <- run_transient(c(tree_line(rec), vapply(cases, function(cs) context_line(cs$box), "")))[-1]
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    cx <- as_context(out[[i]])
    expect_identical(cx$status, cs$status, info = i)
    if (cs$status < 0) {
      expect_identical(c(cx$delta, cx$error), c(Inf, 1))
      next
    }
    expect_identical(cx$edges, cs$edges, info = i)
    # delta is the up-rounded largest row sum of the other upper rates.
    expect_true(cx$delta >= cs$delta && cx$delta <= cs$delta * (1 + 1e-15), info = i)
    if (cs$delta == 0) {
      expect_identical(cx$error, 2^-1074)
      expect_identical(lapply(cx$slow, function(m) c(m$c, m$range)),
                       lapply(1:9, function(n) rep(as.numeric(n %in% c(1, 5, 9)), 4)))
    } else {
      exact <- 1 - exp(-mp(cx$delta) * mp(t_max))
      expect_true(mp(cx$error) >= exact && cx$error <= Rmpfr::asNumeric(exact) * (1 + 1e-12), info = i)
    }
    fast <- transient_index[cs$edges + 1]
    for (ends in list(c(1, 1), c(1, 2), c(2, 1), c(2, 2))) {
      q <- mp(c(cs$box[[ends[1]]][fast[1]], cs$box[[ends[2]]][fast[2]]))
      expect_true(encloses(cx$rho[1], cx$rho[2], exp(-(q[1] + q[2]) * mp(t_min))), info = i)
      expect_true(encloses(cx$ratio[1], cx$ratio[2], q[1] / (q[1] + q[2])), info = i)
    }
  }
})

test_that("transition models of whole and narrow cells enclose exp(tQ) at sampled rate vectors", {
  rec <- unclass(bounds_record(bounds_tree(5, 3)))
  lengths <- sort(unique(rec$branch_length_by_node[rec$parent != 0]))
  set.seed(8)
  for (name in names(transient_boxes)) {
    box <- transient_boxes[[name]]
    out <- run_transient(c(tree_line(rec), context_line(box)))
    cx <- as_context(out[[2]])
    fast <- transient_index[cx$edges + 1]
    slow_entries <- setdiff(which(transient_index > 0), cx$edges + 1)
    for (rates in box_samples(box$lower, box$upper, n_random = 0)) {
      q <- mp200(rates)
      rho <- exp(-(q[fast[1]] + q[fast[2]]) * mp200(lengths[1]))
      ratio <- q[fast[1]] / (q[fast[1]] + q[fast[2]])
      near <- function(x) c(max(0, Rmpfr::asNumeric(x) - 0.01), min(1, Rmpfr::asNumeric(x) + 0.01))
      cells <- list(c(cx$rho, cx$ratio), c(near(rho), near(ratio)))
      # Slow variables 2..5 from the slow matrix's variable models.
      u_slow <- mp200(rep(0, 6))
      for (v in seq_along(slow_entries)) {
        m <- cx$slow[[slow_entries[v]]]
        if (m$g[v + 2, 2] > 0) {
          u_slow[v + 2] <- (q[transient_index[slow_entries[v]]] / mp200(cx$delta) - mp200(m$c[1])) /
            mp200(m$g[v + 2, 2])
        }
      }
      exact <- class_major(mp_expm_lengths(rates, lengths))
      for (cell in cells) {
        models <- as_models(run_transient(c(tree_line(rec), context_line(box),
                                            do.call(sprintf, c("transitions %a %a %a %a", as.list(cell)))))[[3]],
                            9 * length(lengths))
        u <- variable_u(model_of(cell[1], cell[2]), rho, 1) + variable_u(model_of(cell[3], cell[4], 1), ratio, 2) +
          u_slow
        ok <- models_enclose(models, u, exact)
        if (identical(cell, cells[[2]])) expect_lt(max(vapply(models, function(m) diff(m$range), 0)), 0.1)
        expect_true(all(ok), info = sprintf("%s cell %s: models %s", name, paste(signif(cell, 3), collapse = ","),
                                            paste(which(!ok), collapse = " ")))
      }
    }
  }
})

columns_line <- function(fx, proposal = fx$proposal) {
  paste("columns", length(fx$pattern_of_column), paste(fx$pattern_of_column, collapse = " "),
        paste(hexd(t(proposal)), collapse = " "), paste(as.integer(fx$tail), collapse = " "))
}

# Bound, cell count, exclusion flag, log-likelihood hull and the box's own
# log-likelihoods L of a driver's evaluate line.
as_evaluation <- function(x, n_patterns) {
  list(bound = x[1:2], cells = x[3], excluded = x[4] == 1,
       hull = matrix(x[4 + seq_len(2 * n_patterns)], 2),
       L = matrix(x[4 + 2 * n_patterns + seq_len(2 * n_patterns)], 2))
}

test_that("evaluate encloses sampled p-values and log-likelihoods; exclusion, plans and empty covers", {
  fx <- transient_fixture()
  box <- transient_boxes$exchange
  # The observed column with a proposal density near 1: its weight is far
  # below 0.5 everywhere in the box.
  dense <- fx$proposal
  dense[1, ] <- c(-0.01, 0)
  lines <- c(tree_line(fx$rec), context_line(box), paste("patterns", pattern_numbers(fx$patterns)),
             columns_line(fx), "evaluate 0 0 1 1 0", "evaluate 0 0 1 0 0", "evaluate 0 0 1 1 50",
             columns_line(fx, dense), "evaluate 0.5 0 1 1 0", "evaluate 0 0 1 1 0")
  out <- run_transient(lines)[-(1:4)]
  n <- ncol(fx$patterns)
  r <- as_evaluation(out[[1]], n)
  expect_identical(out[[2]], out[[1]])  # the repeat plan changes nothing
  expect_identical(out[[3]], "error empty transient cover for a nonempty rate box")
  expect_identical(r$cells, 8)
  expect_false(r$excluded)
  expect_true(all(r$hull[1, ] >= r$L[1, ] & r$hull[2, ] <= r$L[2, ]))
  expect_true(r$bound[1] > 0 && r$bound[2] < 1)
  set.seed(12)
  for (s in sampled_truth(fx, box_samples(box$lower, box$upper, n_random = 2))) {
    for (p in s$p) expect_true(encloses(r$bound[1], r$bound[2], p))
    expect_true(all(mp(r$hull[1, ]) <= s$loglik & s$loglik <= mp(r$hull[2, ])))
  }
  excluded <- as_evaluation(out[[5]], n)
  expect_true(excluded$excluded)
  expect_identical(excluded$bound, c(0, 0))
  expect_false(as_evaluation(out[[6]], n)$excluded)
})

transient_box <- function(fx, box, correlation, gamma = 0, loglik = FALSE) {
  tw_call("heterogeneity_nuisance_box_cpp", fx$ws, box$lower, box$upper, gamma, loglik, 12L, TRUE,
          as.integer(correlation))
}

# Distinct subtree patterns summed over the internal nodes: the messages a
# repeat plan computes once.
distinct_messages <- function(fx) {
  rec <- fx$rec
  below <- vector("list", rec$n_total)
  for (tip in seq_len(rec$n_tip)) {
    v <- rec$parent[tip]
    while (v != 0) {
      below[[v]] <- c(below[[v]], tip)
      v <- rec$parent[v]
    }
  }
  sum(vapply((rec$n_tip + 1):rec$n_total, function(v) {
    sub <- fx$patterns[sort(below[[v]]), , drop = FALSE]
    sum(!duplicated(apply(sub, 2, paste, collapse = ",")))
  }, 0))
}

test_that("correlation 4 on fast-pair boxes narrows the plain bound around every sampled p-value", {
  fx <- transient_fixture()
  lengths <- fx$rec$branch_length_by_node[fx$rec$parent != 0]
  distinct <- distinct_messages(fx)
  visits <- (fx$rec$n_total - fx$rec$n_tip) * ncol(fx$patterns)
  set.seed(9)
  for (name in c("exchange", "exit")) {
    box <- transient_boxes[[name]]
    plain <- transient_box(fx, box, 0L, loglik = TRUE)
    fast <- transient_box(fx, box, 4L, loglik = TRUE)
    expect_true(fast$transient_used, info = name)
    expect_false(fast$transient_fallback)
    expect_identical(fast$P_upper_before_transient, plain$upper)
    expect_true(fast$lower >= plain$lower && fast$upper <= plain$upper)
    # The exchange pair halves this data's plain bound; the exit pair's
    # likelihoods span orders of magnitude over its box and gain less.
    expect_lt(fast$upper - fast$lower, c(exchange = 0.9, exit = 1)[[name]] * (plain$upper - plain$lower))
    # The log-likelihoods are the cells' hull, inside the plain ones.
    expect_true(all(fast$log_likelihood[, 1] >= plain$log_likelihood[, 1] &
                      fast$log_likelihood[, 2] <= plain$log_likelihood[, 2]))
    expect_lt(sum(fast$log_likelihood[, 2] - fast$log_likelihood[, 1]),
              sum(plain$log_likelihood[, 2] - plain$log_likelihood[, 1]))
    for (s in sampled_truth(fx, box_samples(box$lower, box$upper, n_random = 1))) {
      for (p in s$p) expect_true(encloses(fast$lower, fast$upper, p), info = name)
      column <- s$loglik[fx$pattern_of_column + 1]
      expect_true(all(mp(fast$log_likelihood[, 1]) <= column & column <= mp(fast$log_likelihood[, 2])))
    }
    # delta: the largest row sum of the upper rates off the fast pair.
    slow <- box$upper
    slow[transient_index[c(if (name == "exit") c(2, 3) else c(2, 4))]] <- 0
    delta <- max(slow[1] + slow[2], slow[3] + slow[4], slow[5] + slow[6])
    expect_equal(fast$transient_delta, delta, tolerance = 1e-15)
    expect_equal(fast$transient_error, 1 - exp(-delta * max(lengths)), tolerance = 1e-12)
    expect_identical(fast$transient_messages, distinct * fast$transient_cells)
    expect_identical(fast$transient_reuses, (visits - distinct) * fast$transient_cells)
  }
})

test_that("the transient step runs where its gate says and falls back on overflow", {
  fx <- transient_fixture()
  fast <- transient_boxes$exchange
  # Slow rates too fast for the automatic mode's error limit, not for mode 4.
  hot <- list(lower = c(2, 0.1, 3, 0.15, 0.1, 0.2), upper = c(6, 0.2, 8, 0.3, 0.2, 0.3))
  narrow <- list(lower = c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4), upper = c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4) * 1.02)
  point <- list(lower = fast$lower, upper = fast$lower)
  flags <- function(r) c(used = r$transient_used, taylor = r$correlation_used,
                         context = is.finite(r$transient_delta))
  cases <- list(
    list(box = fast, corr = 1L, flags = c(used = TRUE, taylor = FALSE, context = TRUE)),
    list(box = hot, corr = 1L, flags = c(used = FALSE, taylor = FALSE, context = TRUE)),
    list(box = hot, corr = 4L, flags = c(used = TRUE, taylor = FALSE, context = TRUE)),
    list(box = narrow, corr = 1L, flags = c(used = FALSE, taylor = TRUE, context = FALSE)),
    list(box = point, corr = 4L, flags = c(used = FALSE, taylor = FALSE, context = FALSE))
  )
  for (cs in cases) {
    r <- transient_box(fx, cs$box, cs$corr)
    expect_identical(flags(r), cs$flags, info = paste(cs$corr, cs$box$upper[2]))
    expect_false(r$transient_fallback)
  }
  expect_gt(transient_box(fx, hot, 1L)$transient_error, 0.15)
  expect_identical(transient_box(fx, fast, 1L)[c("lower", "upper")], transient_box(fx, fast, 4L)[c("lower", "upper")])

  # More than 8192 tip-pattern cells: no transient step.
  set.seed(2)
  big <- matrix(sample(1:3, 8 * 1300, TRUE), 8)
  storage.mode(big) <- "integer"
  ws <- tw_call("heterogeneity_nuisance_prepare_cpp", bounds_record(bounds_tree(8, 21)), big,
                matrix(transient_index, 3, byrow = TRUE), cbind(rep(-9, 1300), rep(-8.9, 1300)),
                rep(c(TRUE, FALSE), 650), FALSE)
  r <- tw_call("heterogeneity_nuisance_box_cpp", ws, fast$lower, fast$upper, 0, FALSE, 12L, TRUE, 4L)
  expect_gt(8 * r$n_unique_patterns, 8192)
  expect_identical(c(r$transient_used, is.finite(r$transient_delta)), c(FALSE, FALSE))

  # A branch of 1e-310 next to branches near 1: the ratio of branch lengths
  # overflows and the plain bound stands.
  tree <- bounds_tree(8, 21)
  tree$edge.length[3] <- 1e-310
  ws <- tw_call("heterogeneity_nuisance_prepare_cpp", bounds_record(tree), big[, 1:10],
                matrix(transient_index, 3, byrow = TRUE), cbind(rep(-9, 10), rep(-8.9, 10)),
                rep(c(TRUE, FALSE), 5), FALSE)
  call <- function(corr) tw_call("heterogeneity_nuisance_box_cpp", ws, fast$lower, fast$upper, 0, FALSE, 12L, TRUE, corr)
  r <- call(4L)
  expect_true(r$transient_fallback)
  expect_false(r$transient_used)
  expect_identical(r[c("lower", "upper")], call(0L)[c("lower", "upper")])
})

test_that("the cached repeat plan gives the same result on every call; gamma keeps and excludes", {
  fx <- transient_fixture()
  box <- transient_boxes$exit
  first <- transient_box(fx, box, 4L)
  expect_identical(transient_box(fx, box, 4L), first)
  # A plan first built by the Taylor refinement serves as well.
  other <- transient_fixture()
  transient_box(other, list(lower = box$lower, upper = box$lower * 1.01), 2L)
  expect_identical(transient_box(other, box, 4L), first)

  set.seed(5)
  truth <- sampled_truth(fx, box_samples(box$lower, box$upper, n_random = 1))
  weights <- vapply(truth, function(s) min(Rmpfr::asNumeric(s$observed)), 0)
  kept <- transient_box(fx, box, 4L, gamma = min(weights) / 1e4)
  expect_true(kept$transient_used && kept$included && !kept$excluded)
  for (s in truth) for (p in s$p) expect_true(encloses(kept$lower, kept$upper, p))
  high <- min(0.99, 4 * max(vapply(truth, function(s) max(Rmpfr::asNumeric(s$observed)), 0)))
  gone <- transient_box(fx, box, 4L, gamma = high, loglik = TRUE)
  expect_identical(gone[c("lower", "upper", "excluded", "included")],
                   list(lower = 0, upper = 0, excluded = TRUE, included = FALSE))
})
