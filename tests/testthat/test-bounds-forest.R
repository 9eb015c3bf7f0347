# The forest refinement and the mass bank through the stand-alone driver:
# every enclosure must contain the exact value computed in Rmpfr, and every
# p-value bound must contain the importance-weighted p-value of generators
# sampled in the rate box, with column densities anywhere inside their
# (widened) proposal bounds.

skip_if_not_installed("Rmpfr")
skip_if_not_installed("ape")

# A six-tip tree with pendant branches of at least 0.3, unique patterns
# (observed first; constant patterns for every state among them), and a
# bank of 40 columns.
forest_fixture <- function(seed = 7, observed = c(1, 2, 1, 3, 2, 1)) {
  set.seed(seed)
  tree <- ape::rtree(6)
  tree$edge.length <- tree$edge.length + 0.3
  P <- unique(cbind(observed, matrix(sample(1:3, 6 * 12, TRUE), 6),
                    rep(1, 6), rep(2, 6), rep(3, 6)), MARGIN = 2)
  storage.mode(P) <- "integer"
  B <- 40
  poc <- c(0L, sample(seq_len(ncol(P)) - 1L, B - 1, TRUE))
  poc[2:4] <- ncol(P) - 1:3  # each constant pattern has a column
  lo <- runif(B, -6.5, -4)
  list(tree = tree, P = P, poc = poc, proposal = cbind(lo, lo + 0.5),
       tail = c(TRUE, runif(B - 1) < 0.4) & !(seq_len(B) %in% 2:4))
}

setup_lines <- function(fx, proposal = fx$proposal, P = fx$P) {
  c(forest_tree_line(fx$tree), forest_patterns_line(P),
    forest_bank_line(fx$poc, proposal, fx$tail))
}

fast_lower <- matrix(8, 3, 3)
fast_upper <- matrix(12, 3, 3)

test_that("stationary enclosures and the context contain the exact values", {
  fx <- forest_fixture()
  set.seed(11)
  boxes <- list(
    list(lo = matrix(c(0, 1, 2, 1, 0, 1, 1, 1, 0), 3), hi = matrix(c(0, 1, 2, 1, 0, 1, 1, 1, 0), 3)),
    list(lo = fast_lower, hi = fast_upper),
    list(lo = matrix(c(0, 0.5, 3, 0.1, 0, 2, 4, 0.2, 0), 3), hi = matrix(c(0, 0.9, 5, 0.4, 0, 9, 6, 0.3, 0), 3)),
    list(lo = matrix(c(0, 2, 0.5, 1, 0, 3, 7, 0.5, 0), 3), hi = matrix(c(0, 2, 0.5, 1, 0, Inf, Inf, 0.5, 0), 3)))
  lines <- c(setup_lines(fx), vapply(boxes, function(b) box_line("context", b$lo, b$hi), ""))
  res <- run_forest(lines)[-(1:3)]
  tips <- ape::reorder.phylo(fx$tree, "cladewise")
  pendant <- tips$edge.length[match(1:6, tips$edge[, 2])]
  for (i in seq_along(boxes)) {
    b <- boxes[[i]]
    r <- res[[i]]
    ql <- b$lo
    diag(ql) <- Inf
    A <- sum(apply(ql, 2, min))
    C <- min(vapply(list(c(1, 2), c(1, 3), c(2, 3)), function(ij) {
      l <- setdiff(1:3, ij)
      ql[ij[1], ij[2]] + ql[ij[2], ij[1]] + min(ql[ij[1], l], ql[ij[2], l])
    }, 0))
    expect_equal(r[1], max(A, C), tolerance = 1e-14, info = i)
    decay <- matrix(r[9:20], 2)
    expect_true(encloses(decay[1, ], decay[2, ], exp(-mp(r[1]) * mp(pendant))), info = i)
    expect_identical(r[2], max(decay[2, ]))
    pi <- matrix(r[3:8], 2)
    for (k in 1:4) {
      rates <- matrix(runif(9, b$lo, pmin(b$hi, 50)), 3)
      if (k == 1) rates <- b$lo
      expect_true(encloses(pi[1, ], pi[2, ], mp_stationary(generator3(rates))), info = i)
    }
    if (i == 1) expect_lt(max(pi[2, ] - pi[1, ]), 1e-14)
  }
  # A box with zero lower rates gives no mixing guarantee.
  zero <- run_forest(c(setup_lines(fx), box_line("context", matrix(0, 3, 3), fast_upper)))[[4]]
  expect_equal(zero[1:2], c(0, 1))
})

test_that("the composition grid, its averaging step and its uniformised operator enclose exact values", {
  m <- 5
  comp <- do.call(rbind, lapply(0:m, function(c0) cbind(c0, 0:(m - c0), m - c0 - 0:(m - c0))))
  inv <- run_forest(paste("grid", m))[[1]]
  exact <- factorial(mp(comp[, 1])) * factorial(mp(comp[, 2])) * factorial(mp(comp[, 3])) /
    factorial(mp(m))
  expect_true(encloses(inv[c(TRUE, FALSE)], inv[c(FALSE, TRUE)], exact))
  expect_lt(max(inv[c(FALSE, TRUE)] / inv[c(TRUE, FALSE)] - 1), 1e-14)

  # The averaging matrix, exactly: move one uniformly chosen tip to a
  # uniformly chosen state (the same state included).
  n <- nrow(comp)
  J <- matrix(0, n, n)
  for (a in seq_len(n)) for (s in 1:3) for (d in 1:3) {
    if (comp[a, s] == 0) next
    e <- comp[a, ]
    e[s] <- e[s] - 1
    e[d] <- e[d] + 1
    b <- which(comp[, 1] == e[1] & comp[, 2] == e[2])
    J[a, b] <- J[a, b] + comp[a, s] / (3 * m)
  }
  set.seed(3)
  v <- runif(n)
  jumped <- run_forest(paste("jump", m, paste(hexd(rep(v, each = 2)), collapse = " ")))[[1]]
  Jm <- Rmpfr::mpfr(J, forest_bits)
  Jm[cbind(seq_len(n), seq_len(n))] <- Rmpfr::mpfr(diag(J), forest_bits)  # diagonal moves (s = d) included above
  ref <- as.vector(Jm %*% Rmpfr::mpfr(v, forest_bits))
  expect_true(encloses(jumped[c(TRUE, FALSE)], jumped[c(FALSE, TRUE)], ref))

  # Upper operator: sum_i lambda^i / i! J^i v with lambda = m ln(1 + 3 eps).
  for (eps in c(0, 1e-3, 0.2)) {
    up <- run_forest(paste("upper", m, hexd(eps), paste(hexd(rep(v, each = 2)), collapse = " ")))[[1]]
    lambda <- mp(m) * log(1 + 3 * mp(eps))
    term <- Rmpfr::mpfr(v, forest_bits)
    total <- term
    for (i in 1:120) {
      term <- as.vector(Jm %*% term) * lambda / i
      total <- total + term
    }
    expect_true(encloses(up[c(TRUE, FALSE)], up[c(FALSE, TRUE)], total), info = eps)
    expect_lt(max(up[c(FALSE, TRUE)] - Rmpfr::asNumeric(total)), 1e-12)
  }
  big <- run_forest(paste("upper 200 1", paste(rep("0x1p+0", 2 * 201 * 202 / 2), collapse = " ")))
  expect_identical(big[[1]], "forest polynomial uniformization budget")
})

test_that("forest likelihood bounds contain exact pattern log-likelihoods of generators in the box", {
  fx <- forest_fixture()
  point <- matrix(10, 3, 3)
  lines <- c(setup_lines(fx), "summary", box_line("likelihood", fast_lower, fast_upper),
             box_line("likelihood", point, point))
  res <- run_forest(lines)
  summary <- res[[4]]
  expect_equal(summary[1], 6)
  counts <- apply(fx$P, 2, tabulate, nbins = 3)
  exact_max <- do.call(c, lapply(seq_len(ncol(counts)), function(u) {
    c_s <- Rmpfr::mpfr(counts[counts[, u] > 0, u], forest_bits)
    sum(c_s * log(c_s / 6))
  }))
  expect_true(encloses(summary[-1][c(TRUE, FALSE)], summary[-1][c(FALSE, TRUE)], exact_max))
  ll <- res[[5]]
  set.seed(5)
  for (k in 1:3) {
    exact <- mp_loglik(fx$tree, sample_generator(fast_lower, fast_upper), fx$P)
    expect_true(encloses(ll[c(TRUE, FALSE)], ll[c(FALSE, TRUE)], exact), info = k)
  }
  # At one generator only the tips' decay is left: a few hundredths.
  ll <- res[[6]]
  expect_true(encloses(ll[c(TRUE, FALSE)], ll[c(FALSE, TRUE)], mp_loglik(fx$tree, generator3(point), fx$P)))
  expect_lt(max(ll[c(FALSE, TRUE)] - ll[c(TRUE, FALSE)]), 0.05)
})

test_that("the multiplier certificate decides from upper ends", {
  cases <- list(
    list(v = c(-1, -2), w = c(5, -5), holds = TRUE),         # nothing positive
    list(v = numeric(0), w = numeric(0), holds = TRUE),
    list(v = c(1, -1), w = c(-2, 4), holds = TRUE),          # a in [0.5, 0.25]? no: A = 0.5, B = 0.25
    list(v = c(1, -3), w = c(-1, 1), holds = TRUE),          # a in [1, 3]
    list(v = c(1, -1), w = c(0, 1), holds = FALSE),          # positive entry the multiplier cannot reach
    list(v = c(2, -1), w = c(-1, 1), holds = FALSE),         # A = 2 > B = 1
    list(v = c(1e200, -1), w = c(-1, 0), holds = FALSE))     # multiplier beyond 1e100
  cases[[3]]$holds <- FALSE
  for (cs in cases) {
    n <- length(cs$v)
    line <- paste("certificate", n, paste(hexd(rep(cs$v, each = 2)), collapse = " "),
                  paste(hexd(rep(cs$w, each = 2)), collapse = " "))
    expect_identical(run_forest(line)[[1]], as.numeric(cs$holds), info = paste(cs$v, collapse = ","))
  }
})

# Column log-densities to try inside proposal bounds: both ends and a
# uniform draw per column.
density_draws <- function(proposal) {
  list(proposal[, 1], proposal[, 2], runif(nrow(proposal), proposal[, 1], proposal[, 2]))
}

widen <- function(proposal, by) cbind(proposal[, 1] - by, proposal[, 2] + by)

# Whether every p-value of the sampled generators and densities that meets
# the observed column's constraint lies in [bound[1], bound[2]]; the number
# of such p-values is returned as an attribute.
contains_pvalues <- function(bound, lls, fx, proposal, gamma) {
  met <- 0
  ok <- TRUE
  for (ll in lls) for (d in density_draws(proposal)) {
    p <- mp_pvalue(ll, fx$poc, d, fx$tail, gamma)
    if (is.null(p)) next
    met <- met + 1
    ok <- ok && encloses(bound[1], bound[2], p)
  }
  structure(ok, met = met)
}

test_that("the forest branch and bound contains the p-values of every generator and density in the box", {
  fx <- forest_fixture()
  set.seed(21)
  boxes <- list(wide = list(lo = fast_lower, hi = fast_upper),
                narrow = list(lo = matrix(9.8, 3, 3), hi = matrix(10.2, 3, 3)))
  for (name in names(boxes)) {
    b <- boxes[[name]]
    lls <- lapply(1:3, function(k) mp_loglik(fx$tree, sample_generator(b$lo, b$hi), fx$P))
    for (by in c(0, 0.3)) {
      proposal <- widen(fx$proposal, by)
      res <- run_forest(c(setup_lines(fx, proposal), box_line("probability", b$lo, b$hi, 0.1, 0, 1)))[[4]]
      expect_identical(res[3], 0, info = name)
      expect_lte(res[4], 8)
      inside <- contains_pvalues(res[1:2], lls, fx, proposal, 0.1)
      expect_true(inside, info = paste(name, by))
      expect_gt(attr(inside, "met"), 0)
    }
    # A refinement of [0, 1] at both ends (eight cells cannot localise pi
    # much further on a degree-6 grid).
    expect_true(res[1] > 0 && res[2] < 1, info = name)
  }

  # Never wider than the bounds it refines; gamma 0 hands them back; a
  # gamma no generator can meet excludes the box.
  b <- boxes$narrow
  res <- run_forest(c(setup_lines(fx), box_line("probability", b$lo, b$hi, 0.1, 0.3, 0.45),
                      box_line("probability", b$lo, b$hi, 0, 0.2, 0.9),
                      box_line("probability", b$lo, b$hi, 1e4, 0, 1)))[-(1:3)]
  expect_true(res[[1]][1] >= 0.3 && res[[1]][2] <= 0.45)
  expect_identical(res[[2]], c(0.2, 0.9, 0, 0))
  expect_identical(res[[3]][1:3], c(0, 0, 1))
})

test_that("the mass bound contains the p-values of any generator and density in the proposal bounds", {
  set.seed(31)
  fixtures <- list(mixed = forest_fixture(), constant = forest_fixture(observed = rep(1, 6)))
  for (name in names(fixtures)) {
    fx <- fixtures[[name]]
    # Slow, fast and lopsided generators: the bound uses no rate information.
    lls <- lapply(1:4, function(k) mp_loglik(fx$tree, generator3(matrix(10^runif(9, -2, 1.5), 3)), fx$P))
    for (by in c(0, 0.3)) {
      proposal <- widen(fx$proposal, by)
      res <- run_forest(c(setup_lines(fx, proposal), "massbank", "mass 0 0 1", "mass 0x1p-4 0 1"))[-(1:3)]
      bank <- res[[1]]
      expect_identical(bank[2], if (name == "constant") 0 else -1)
      expect_true(encloses(bank[3], 1, (1 / mp(6))^10))
      expect_true(encloses(bank[8], bank[9], exp(mp(proposal[1, ]))))
      for (g in 1:2) {
        gamma <- c(0, 2^-4)[g]
        bound <- res[[g + 1]]
        # An observed pattern with only tail columns pins the constant case at 1.
        if (name == "mixed") expect_lt(bound[2], 0.95)
        expect_true(contains_pvalues(bound, lls, fx, proposal, gamma), info = paste(name, by, gamma))
      }
    }
  }

  # The paths that hand the input back or exclude everything.
  fx <- fixtures$mixed
  P_na <- fx$P
  P_na[2, 3] <- NA
  no_const3 <- fx
  no_const3$P <- fx$P[, -ncol(fx$P)]
  no_const3$poc[no_const3$poc == ncol(fx$P) - 1] <- 0L
  res <- run_forest(c(setup_lines(fx, P = P_na), "mass 0x1p-4 0.1 0.95",
                      setup_lines(no_const3), "mass 0 0.1 0.95",
                      setup_lines(fx), "mass 1000 0.1 0.95"))
  expect_identical(res[[4]], c(0.1, 0.95))
  expect_identical(res[[8]], c(0.1, 0.95))
  expect_identical(res[[12]], c(1, 0))
})

test_that("the workspace caches are built once and give the same bounds again", {
  fx <- forest_fixture()
  call <- box_line("cached", fast_lower, fast_upper, 0.1, 0, 1)
  res <- run_forest(c(setup_lines(fx), "workspace", call, call,
                      box_line("probability", fast_lower, fast_upper, 0.1, 0, 1), "mass 0x1.999999999999ap-4 0 1"))
  expect_identical(res[[4]], as.numeric(length(unique(fx$poc))))
  expect_identical(res[[5]][1:3], c(0, 0, 0))
  expect_identical(res[[6]][1:3], c(1, 1, 1))
  expect_identical(res[[6]][-(1:3)], res[[5]][-(1:3)])
  # The workspace numbers its patterns by first occurrence in the bank: the
  # same bounds up to the order of summation.
  expect_equal(res[[5]][4:5], res[[7]][1:2], tolerance = 1e-9)
  expect_equal(res[[5]][6:7], res[[8]], tolerance = 1e-9)
})

test_that("eligibility needs two observed tips and one missing-tip set", {
  P <- matrix(c(1L, 2L, 3L, 1L, 2L, 2L, 3L, 1L), 4)
  cases <- list(list(P, 1),
                list(replace(P, c(1, 5), NA), 1),          # same missing tip in every column
                list(replace(P, 1, NA), 0),                # missing sets differ
                list(replace(P, c(1, 2, 3, 5, 6, 7), NA), 0))  # one observed tip
  for (cs in cases) expect_identical(run_forest(c(forest_patterns_line(cs[[1]]), "eligible"))[[2]], cs[[2]])
})
