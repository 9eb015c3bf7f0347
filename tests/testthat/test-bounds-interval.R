# Outward-rounded interval operations, through the stand-alone driver built
# from the sources, against exact values carried at 256 bits in Rmpfr:
# every enclosure must contain the exact value and be a few ulps wide.

skip_if_not_installed("Rmpfr")

xmax <- .Machine$double.xmax
tiny <- 2^-1074
smallest_normal <- 2^-1022

# Exact ends of an operation on point ends, in mpfr.
exact_hull <- function(op, a, b) {
  A <- mp(a)
  B <- mp(b)
  switch(op,
    add = c(A[1] + B[1], A[2] + B[2]),
    sub = c(A[1] - B[2], A[2] - B[1]),
    posadd = c(max(mp(0), A[1] + B[1]), A[2] + B[2]),
    posmul = c(A[1] * B[1], A[2] * B[2]),
    divpos = c(A[1] / B[2], A[2] / B[1]),
    times = {
      # 0 * inf is 0: an unbounded end stands for large finite values.
      prod0 <- function(x, y) if (x == 0 || y == 0) mp(0) else x * y
      p <- c(prod0(A[1], B[1]), prod0(A[1], B[2]), prod0(A[2], B[1]), prod0(A[2], B[2]))
      c(min(p), max(p))
    })
}

# How far an end lies outside the exact end, in ulps of the exact end.
excess_ulps <- function(end, exact) {
  x <- Rmpfr::asNumeric(exact)
  if (!is.finite(x) || !is.finite(end)) return(0)
  u <- if (x == 0) tiny else 2^(max(floor(log2(abs(x))), -1022) - 52)
  Rmpfr::asNumeric(abs(mp(end) - exact)) / u
}

test_that("one outward step is nextafter, bit for bit, across the double range", {
  x <- c(0, -0, tiny, -tiny, smallest_normal, smallest_normal - tiny, 1, -1, 0.1,
         xmax, -xmax, Inf, -Inf, NaN)
  res <- run_interval(vapply(x, function(v) op_line("up", v), ""))
  for (i in seq_along(x)) expect_identical(res[[i]][1:3], res[[i]][4:6], info = hexd(x[i]))
})

test_that("arithmetic encloses the exact result within a few ulps, underflow and overflow included", {
  set.seed(101)
  rnd_pos <- function() sort(10^runif(2, -300, 300))
  rnd_signed <- function() sort(sample(c(-1, 1), 2, TRUE) * 10^runif(2, -20, 20))
  cases <- list(
    list("posmul", c(smallest_normal, 1.5 * smallest_normal), c(0.5, 0.75)),   # subnormal results
    list("posmul", c(3 * tiny, 3 * tiny), c(0.5, 0.5)),                          # rounds in the last bit
    list("posmul", c(1e-200, 1e-200), c(1e-200, 1e-200)),                        # underflows to 0
    list("divpos", c(smallest_normal, smallest_normal), c(3, 3)),
    list("add", c(xmax, xmax), c(xmax, xmax)),                                   # overflows to Inf
    list("add", c(-1, 1), c(-tiny, tiny)),
    list("sub", c(1, 1), c(1, 1)),
    list("posadd", c(-3, 1), c(1, 2)),
    list("times", c(-2, 3), c(-5, 7)),
    list("times", c(0, 1), c(1, Inf)))
  for (i in 1:25) {
    cases[[length(cases) + 1]] <- list(sample(c("posmul", "divpos", "posadd"), 1), rnd_pos(), rnd_pos())
    cases[[length(cases) + 1]] <- list(sample(c("add", "sub", "times"), 1), rnd_signed(), rnd_signed())
  }
  res <- run_interval(vapply(cases, function(cs) op_line(cs[[1]], cs[[2]], cs[[3]]), ""))
  worst <- 0
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    r <- res[[i]]
    ex <- exact_hull(cs[[1]], cs[[2]], cs[[3]])
    info <- paste(cs[[1]], paste(hexd(c(cs[[2]], cs[[3]])), collapse = " "))
    expect_true(mp(r[1]) <= ex[1] && ex[2] <= mp(r[2]), info = info)
    e <- max(excess_ulps(r[1], ex[1]), excess_ulps(r[2], ex[2]))
    worst <- max(worst, e)
    expect_lte(e, 4, label = info)
  }
  expect_gt(worst, 0)
})

test_that("exact zeros, empty and disjoint intervals follow their rules", {
  lines <- c(op_line("exact_posadd", 0, 0, 0.1, 0.3), op_line("posadd", 0, 0, 0.1, 0.3),
             op_line("exact_posadd", 0.1, 0.3, 0, 0),
             op_line("posmul", 0, 0, 1, Inf), op_line("posmul", 0, 1, 0, Inf),
             op_line("divpos", 0, 0, 1, 2), op_line("divpos", 1, 1, 0, 2),
             op_line("divpos", 1, 1, NaN, 2), op_line("divpos", 1, 2, 1, Inf),
             op_line("plus", 0, 0, -0.1, 0.3), op_line("minus", 0, 0, -0.1, 0.3),
             op_line("minus", -0.1, 0.3, 0, 0), op_line("times", 0, 0, -Inf, Inf),
             op_line("meet", 0, 2, 1, 3), op_line("meet", 0, 1, 2, 3), op_line("meet", 1, 0, 0, 1))
  r <- run_interval(lines)
  expect_identical(r[[1]], c(0.1, 0.3))
  expect_identical(r[[2]], c(0.1 - 2^-56, 0.3 + 2^-54))
  expect_identical(r[[3]], c(0.1, 0.3))
  expect_identical(r[[4]], c(0, 0))
  expect_identical(r[[5]], c(0, Inf))
  expect_identical(r[[6]], c(0, 0))
  expect_identical(r[[7]], "non-positive interval divisor")
  expect_identical(r[[8]], "non-positive interval divisor")
  expect_identical(r[[9]], c(0, 2 + 2^-50))
  expect_identical(r[[10]], c(-0.1, 0.3))
  expect_identical(r[[11]], c(-0.3, 0.1))
  expect_identical(r[[12]], c(-0.1, 0.3))
  expect_identical(r[[13]], c(0, 0))
  expect_identical(r[[14]], c(1, 2))
  expect_identical(r[[15]], "inconsistent shared-Q enclosure")
  expect_identical(r[[16]], "inconsistent shared-Q enclosure")
})

test_that("exp(-x) is enclosed over the whole range, to [0, u] past underflow", {
  set.seed(102)
  x <- c(tiny, smallest_normal, 1e-10, 0.1, 0.125, 0.5, 1, 2.5, 10, 100, 700, 708.4,
         744, 745.1, 800, 1e308, runif(10, 0, 60))
  res <- run_interval(vapply(x, function(v) op_line("negexp_point", v), ""))
  for (i in seq_along(x)) {
    r <- res[[i]]
    ref <- exp(-mp(x[i]))
    expect_true(encloses(r[1], r[2], ref), info = hexd(x[i]))
    refd <- Rmpfr::asNumeric(ref)
    if (refd >= smallest_normal) {
      # Each of the s squarings doubles the relative width of exp(-x / 2^s).
      s <- max(0, floor(log2(x[i])) + 4)
      expect_lte(ulps(r[1], r[2], refd), 16 * 2^s, label = hexd(x[i]))
    }
    if (x[i] >= 746) {
      expect_identical(r[1], 0)
      expect_lte(r[2], tiny)
    }
  }
  edge <- run_interval(c(op_line("negexp_point", 0), op_line("negexp_point", Inf),
                         op_line("negexp_point", -1), op_line("negexp_point", NaN),
                         op_line("negexp", 1, 2), op_line("negexp", -1, 2),
                         op_line("exp_nonpositive", -Inf, -Inf), op_line("exp_nonpositive", -Inf, -1),
                         op_line("exp_nonpositive", -2, 0), op_line("exp_nonpositive", -3, -3)))
  expect_identical(edge[[1]], c(1, 1))
  expect_identical(edge[[2]], c(0, 0))
  expect_identical(edge[[3]], "negative exponential argument")
  expect_identical(edge[[4]], "negative exponential argument")
  expect_true(encloses(edge[[5]][1], edge[[5]][2], exp(-mp(c(1, 2)))))
  expect_identical(edge[[6]][2], 1)
  expect_identical(edge[[7]], c(0, 0))
  expect_identical(edge[[8]][1], 0)
  expect_true(encloses(edge[[8]][1], edge[[8]][2], exp(mp(-1))))
  expect_true(encloses(edge[[9]][1], edge[[9]][2], exp(mp(c(-2, 0)))))
  expect_identical(edge[[9]][2], 1)
  expect_true(encloses(edge[[10]][1], edge[[10]][2], exp(mp(-3))))
})

test_that("logarithms are enclosed within a few ulps, subnormal arguments included", {
  set.seed(103)
  x <- c(tiny, 3 * tiny, smallest_normal, 1.5 * smallest_normal, 1e-300, 0.1, 0.5,
         1 - 2^-53, 1 + 2^-52, 2, 3, 10, 1e300, xmax, 10^runif(10, -300, 300))
  res <- run_interval(vapply(x, function(v) op_line("logpoint", v), ""))
  for (i in seq_along(x)) {
    r <- res[[i]]
    ref <- log(mp(x[i]))
    expect_true(encloses(r[1], r[2], ref), info = hexd(x[i]))
    # The exponent part (e - 1) ln 2 sets the scale of the rounding steps.
    scale <- max(abs(Rmpfr::asNumeric(ref)), abs(floor(log2(x[i]))) * log(2), 1)
    expect_lte(ulps(r[1], r[2], scale), 40, label = hexd(x[i]))
  }
  m <- c(1.5, 2, 1 + 2^-52, 2 - 2^-52)
  rm <- run_interval(c(vapply(m, function(v) op_line("log_mantissa", v), ""),
                       op_line("log_mantissa", 1), "log2",
                       op_line("logpoint", 1), op_line("logpoint", 0), op_line("logpoint", Inf),
                       op_line("logpoint", -1), op_line("logpoint", NaN)))
  for (i in seq_along(m)) expect_true(encloses(rm[[i]][1], rm[[i]][2], log(mp(m[i]))))
  expect_identical(rm[[5]], c(0, 0))
  ln2 <- rm[[6]]
  expect_true(encloses(ln2[1], ln2[2], log(mp(2))))
  expect_lte(ulps(ln2[1], ln2[2], log(2)), 24)
  expect_true(rm[[7]][1] < 0 && rm[[7]][2] > 0 && rm[[7]][2] - rm[[7]][1] <= 4 * tiny)
  expect_identical(rm[[8]], c(-Inf, -Inf))
  expect_identical(rm[[9]], c(Inf, Inf))
  expect_identical(rm[[10]], "non-positive logarithm argument")
  expect_identical(rm[[11]], "non-positive logarithm argument")
})

# Exact extremes of sum_k p_k v_k over p in the box with sum 1 and v in its
# box: the greedy solution of the linear programme, in mpfr.
lp_extreme <- function(plo, phi, v, lower) {
  ord <- order(v, decreasing = !lower)
  P <- mp(plo)
  free <- 1 - sum(P)
  val <- sum(P * mp(v))
  for (k in ord) {
    give <- min(free, mp(phi[k]) - mp(plo[k]))
    val <- val + give * mp(v[k])
    free <- free - give
  }
  val
}

test_that("the sharpened dot product reaches the simplex bounds and contains every feasible value", {
  ex <- run_interval(c(op_line("dot", 1, 2, 0, 1, 0, 1, 1, 1, 3, 3),
                       op_line("dot", 0, 2, 0, 1, 0, 1, 1, 1, 3, 3)))
  expect_true(ex[[1]][1] <= 1 && ex[[1]][1] >= 1 - 4 * 2^-53)
  expect_true(ex[[1]][2] >= 3 && ex[[1]][2] <= 3 + 8 * 2^-52)
  expect_true(ex[[2]][1] == 0 && ex[[2]][2] >= 4)
  set.seed(104)
  lines <- plain <- character(0)
  cases <- list()
  for (i in 1:40) {
    n <- sample(2:8, 1)
    pd <- rexp(n)
    p_exact <- mp(pd) / sum(mp(pd))
    pn <- Rmpfr::asNumeric(p_exact)
    narrow <- i %% 4 == 0                      # all widths below 1e-9: no sharpening
    w <- if (narrow) runif(2 * n, 1e-15, 1e-10) else runif(2 * n, 0, 0.3) * rbinom(2 * n, 1, 0.7) + 1e-15
    plo <- pmax(0, pn - w[1:n])
    phi <- pmin(1, pn + w[n + 1:n])
    vlo <- rexp(n) * rbinom(n, 1, 0.8)
    vhi <- vlo + rexp(n) * rbinom(n, 1, 0.5)
    args <- c(rbind(plo, phi), rbind(vlo, vhi))
    lines <- c(lines, op_line("dot", c(1, n, args)))
    plain <- c(plain, op_line("dot", c(0, n, args)))
    cases[[i]] <- list(p = p_exact, plo = plo, phi = phi, vlo = vlo, vhi = vhi, narrow = narrow)
  }
  res <- run_interval(c(lines, plain))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    r <- res[[i]]
    r0 <- res[[length(cases) + i]]
    expect_true(r[1] >= r0[1] && r[2] <= r0[2], info = i)
    if (cs$narrow) expect_identical(r, r0, info = i)
    lo <- lp_extreme(cs$plo, cs$phi, cs$vlo, TRUE)
    hi <- lp_extreme(cs$plo, cs$phi, cs$vhi, FALSE)
    expect_true(encloses(r[1], r[2], c(lo, hi)), info = i)
    if (!cs$narrow) {
      # Within rounding of the simplex bounds, not of the box bounds.
      # A few ulps per product and sum, at the scale of the largest value.
      scale <- max(1e-300, cs$vhi)
      expect_lte(Rmpfr::asNumeric(lo - mp(r[1])) / scale, 4e-14, label = paste("lower", i))
      expect_lte(Rmpfr::asNumeric(mp(r[2]) - hi) / scale, 4e-14, label = paste("upper", i))
    }
    for (j in 1:5) {
      v <- mp(cs$vlo) + mp(runif(length(cs$vlo))) * (mp(cs$vhi) - mp(cs$vlo))
      expect_true(encloses(r[1], r[2], sum(cs$p * v)), info = i)
    }
  }
})

test_that("row tightening keeps the stochastic matrix inside and narrows loose entries", {
  set.seed(105)
  lines <- character(0)
  cases <- list()
  for (i in 1:12) {
    n <- sample(2:6, 1)
    M <- matrix(rexp(n * n), n)
    rs <- Reduce(`+`, lapply(1:n, function(j) mp(M[, j])))
    M_exact <- do.call(c, lapply(1:n, function(j) mp(M[, j]) / rs))  # column-major
    Mn <- matrix(Rmpfr::asNumeric(M_exact), n)
    lo <- hi <- Mn
    lo[] <- pmax(0, Mn - runif(n * n, 1e-15, 1e-6))
    hi[] <- pmin(1, Mn + runif(n * n, 1e-15, 1e-6))
    loose <- cbind(1:n, sample(n, n, TRUE))   # one entry per row widened to [0, 1]
    lo[loose] <- 0
    hi[loose] <- 1
    lines <- c(lines, op_line("tighten", c(n, rbind(c(t(lo)), c(t(hi))))))
    cases[[i]] <- list(n = n, exact = M_exact, lo = lo, hi = hi, loose = loose)
  }
  res <- run_interval(lines)
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    r <- res[[i]]
    tlo <- matrix(r[c(TRUE, FALSE)], cs$n, byrow = TRUE)
    thi <- matrix(r[c(FALSE, TRUE)], cs$n, byrow = TRUE)
    expect_true(all(mp(c(tlo)) <= c(cs$exact)) && all(c(cs$exact) <= mp(c(thi))), info = i)
    expect_true(all(tlo >= cs$lo & thi <= cs$hi), info = i)
    # A loose entry is pinned by the others to within their total width.
    others <- rowSums(cs$hi - cs$lo) - 1
    expect_true(all(thi[cs$loose] - tlo[cs$loose] <= others + 1e-14), info = i)
  }
})

test_that("the equal-rates transition encloses exp(tQ) at every rate of the box", {
  set.seed(106)
  boxes <- list(c(0.7, 0.7), c(0.2, 0.25), c(0.01, 3), c(0, Inf), c(1.5, Inf), c(0, 0))
  grid <- expand.grid(k = 2:8, t = c(0.01, 1, 30), box = seq_along(boxes))
  lines <- vapply(seq_len(nrow(grid)), function(i) {
    b <- boxes[[grid$box[i]]]
    op_line("er", grid$t[i], grid$k[i], b[1], b[2])
  }, "")
  res <- run_interval(lines)
  for (i in seq_len(nrow(grid))) {
    k <- grid$k[i]
    t <- grid$t[i]
    b <- boxes[[grid$box[i]]]
    r <- res[[i]]
    lo <- matrix(r[c(TRUE, FALSE)], k, byrow = TRUE)
    hi <- matrix(r[c(FALSE, TRUE)], k, byrow = TRUE)
    info <- paste("k", k, "t", t, "box", paste(b, collapse = ","))
    top <- if (is.finite(b[2])) b[2] else 1e6
    q <- unique(c(b[1], top, (b[1] + top) / 2, runif(2, b[1], top)))
    for (qq in q) {
      d <- exp(-k * mp(qq) * t)
      diag_p <- (1 + (k - 1) * d) / k
      off_p <- (1 - d) / k
      ok <- mp(lo[1, 1]) <= diag_p && diag_p <= mp(hi[1, 1]) &&
        mp(max(lo[row(lo) != col(lo)])) <= off_p && off_p <= mp(min(hi[row(hi) != col(hi)]))
      expect_true(ok, info = paste(info, "q", qq))
    }
    expect_true(all(rowSums(lo) <= 1 & rowSums(hi) >= 1), info = info)
    if (!is.finite(b[2])) expect_true(all(lo[1, ] <= 1 / k), info = info)
  }
  ed <- run_interval(c(op_line("er", 1, 4, Inf, Inf), op_line("er", 0, 3, 1, 2)))
  mix <- ed[[1]]
  expect_true(all(mix[c(TRUE, FALSE)] <= 0.25 & mix[c(FALSE, TRUE)] >= 0.25))
  expect_lte(max(mix[c(FALSE, TRUE)] - mix[c(TRUE, FALSE)]), 8 * 2^-54)
  id_lo <- matrix(ed[[2]][c(TRUE, FALSE)], 3, byrow = TRUE)
  id_hi <- matrix(ed[[2]][c(FALSE, TRUE)], 3, byrow = TRUE)
  expect_identical(diag(id_hi), rep(1, 3))
  expect_true(all(diag(id_lo) >= 1 - 8 * 2^-53))
  expect_true(all(id_lo[row(id_lo) != col(id_lo)] == 0 & id_hi[row(id_hi) != col(id_hi)] <= 1e-300))
})
