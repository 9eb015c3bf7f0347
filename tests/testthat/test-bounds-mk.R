# The common Mk proposal: simulator against an R transcription of its draws,
# verified log-likelihood bounds against the exact log-probability under the
# simulator's own cumulative table (256-bit Rmpfr pruning), the workspace
# life cycle and every message.

mk_prepare <- function(record, rate_index, rates) {
  tw_call("heterogeneity_mk_prepare_cpp", record, rate_index, rates)
}
mk_simulate <- function(ws, n) tw_call("heterogeneity_mk_simulate_cpp", ws, n)
mk_bounds <- function(ws, record, patterns) {
  tw_call("heterogeneity_mk_loglik_bounds_cpp", ws, record, patterns)
}
mk_release <- function(ws) tw_call("heterogeneity_mk_release_cpp", ws)

mk_models <- list(
  list(tips = 12, k = 2L, model = "ARD", rates = c(0.4, 1.3), seed = 1),
  list(tips = 40, k = 3L, model = "ARD", rates = c(0.2, 0.9, 0.5, 1.1, 0.3, 0.7), seed = 2),
  list(tips = 25, k = 5L, model = "SYM", rates = (1:10) / 8, seed = 3),
  list(tips = 30, k = 8L, model = "ER", rates = 0.6, seed = 4))

test_that("seeded simulations equal the documented draws on the workspace's own table", {
  skip_if_not_installed("expm")
  for (m in mk_models) {
    tree <- bounds_tree(m$tips, m$seed)
    if (m$k == 3L) tree$edge.length <- round(tree$edge.length, 1) + 0.1  # shared lengths
    rec <- bounds_record(tree)
    ri <- rate_pattern(m$k, m$model)
    ws <- mk_prepare(rec, ri, m$rates)
    expect_s3_class(ws, "tarnwick_mk_workspace")
    table <- mk_table(rec, ri, m$rates)
    expect_identical(sort(unique(table$branch_class[-rec$root])),
                     seq_along(unique(rec$branch_length_by_node[-rec$root])) - 1L)
    # The table is the transition matrix of each length, accumulated.
    Q <- matrix(0, m$k, m$k)
    Q[ri > 0] <- m$rates[ri[ri > 0]]
    diag(Q) <- -rowSums(Q)
    v <- rec$preorder[2]
    P <- expm::expm(Q * rec$branch_length_by_node[v])
    cdf <- table$cdf[table$branch_class[v] * m$k^2 + seq_len(m$k^2)]
    expect_equal(matrix(cdf, m$k, byrow = TRUE), t(apply(P, 1, cumsum)), tolerance = 1e-10)

    set.seed(m$seed + 100)
    got <- mk_simulate(ws, 7L)
    after <- .Random.seed
    set.seed(m$seed + 100)
    expect_identical(got, mk_simulate_r(rec, table, 7L), info = m$model)
    expect_identical(after, .Random.seed)
    expect_identical(dim(got), c(as.integer(m$tips), 7L))
  }
})

test_that("instantaneous mixing draws tips uniformly and zero-length branches copy the parent", {
  tree <- bounds_tree(15, 9)
  rec <- bounds_record(tree)
  ws <- mk_prepare(rec, rate_pattern(4, "ER"), Inf)
  table <- mk_table(rec, rate_pattern(4, "ER"), Inf)
  expect_identical(unique(table$cdf), c(0.25, 0.5, 0.75, 1))
  set.seed(5)
  sims <- mk_simulate(ws, 400L)
  set.seed(5)
  expect_identical(sims, mk_simulate_r(rec, table, 400L))
  expect_equal(as.numeric(table(sims)) / length(sims), rep(0.25, 4), tolerance = 0.05)
  b <- mk_bounds(ws, rec, sims[, 1:3])
  expect_true(all(b[, "lower"] <= 15 * log(1 / 4) & 15 * log(1 / 4) <= b[, "upper"]))

  # Two tips on zero-length branches below one node always agree.
  zrec <- bounds_record(ape::read.tree(text = "((a:0,b:0):0.5,(c:0.3,d:0.2):0.4);"))
  for (rates in list(Inf, 0.8)) {
    zws <- mk_prepare(zrec, rate_pattern(3, "ER"), rates)
    z <- mk_simulate(zws, 200L)
    expect_identical(z[1, ], z[2, ])
    expect_error(mk_bounds(zws, zrec, z), "nuisance tests require strictly positive finite branches",
                 fixed = TRUE)
  }
})

test_that("bounds contain the exact log-probability under the simulator's table and are tight", {
  skip_if_not_installed("Rmpfr")
  set.seed(20)
  specs <- data.frame(tips = c(5, 9, 17, 33, 60, 120, 200, 14, 80),
                      k = c(2, 3, 4, 5, 6, 7, 8, 3, 2),
                      model = c("ARD", "ARD", "SYM", "SYM", "ER", "SYM", "ER", "ARD", "ARD"),
                      stringsAsFactors = FALSE)
  widths <- numeric(0)
  for (i in seq_len(nrow(specs))) {
    sp <- specs[i, ]
    tree <- bounds_tree(sp$tips, 200 + i)
    if (i %% 3 == 0) tree$edge.length <- round(tree$edge.length, 1) + 0.05
    rec <- bounds_record(tree)
    ri <- rate_pattern(sp$k, sp$model)
    rates <- 10^runif(max(ri), -1.5, 0.7)
    ws <- mk_prepare(rec, ri, rates)
    table <- mk_table(rec, ri, rates)
    probs <- mk_table_probabilities(table)
    sims <- mk_simulate(ws, 2L)
    random <- sample(c(seq_len(sp$k), NA), sp$tips, TRUE)
    patterns <- cbind(sims, random, NA_integer_)
    storage.mode(patterns) <- "integer"
    b <- mk_bounds(ws, rec, patterns)
    expect_identical(dimnames(b), list(NULL, c("lower", "upper")))
    ref <- mk_exact_loglik(rec, probs, table$branch_class, patterns, sp$k)
    for (j in seq_len(ncol(patterns))) {
      info <- paste("tree", i, "pattern", j)
      expect_true(encloses(b[j, 1], b[j, 2], ref[j]), info = info)
      widths <- c(widths, (b[j, 2] - b[j, 1]) / (rec$n_total * 2^-52))
    }
    expect_true(b[4, 1] <= 0 && b[4, 2] == 0)
  }
  # A few ulps of the likelihood per node.
  expect_lte(max(widths), 64)
})

test_that("an impossible pattern has lower end -Inf, never NaN or an error", {
  # State 3 is isolated: no pattern mixes it with the others.
  ri <- matrix(c(0L, 2L, 0L, 1L, 0L, 0L, 0L, 0L, 0L), 3)
  rec <- bounds_record(bounds_tree(10, 31))
  ws <- mk_prepare(rec, ri, c(0.5, 0.7))
  pat <- cbind(c(3L, rep(1L, 9)), rep(3L, 10), c(rep(1:2, 5)))
  b <- mk_bounds(ws, rec, pat)
  expect_identical(unname(b[1, 1]), -Inf)
  expect_false(anyNA(b))
  expect_true(all(is.finite(b[2:3, ])))
})

test_that("deep trees stay finite through the per-node rescaling", {
  # A 3000-tip caterpillar: the unscaled likelihood underflows.
  n <- 3000
  tree <- ape::stree(n, "left")
  tree$edge.length <- rep(c(0.3, 0.7), length.out = nrow(tree$edge))
  rec <- bounds_record(tree)
  ws <- mk_prepare(rec, rate_pattern(2, "ER"), 1)
  set.seed(7)
  pat <- mk_simulate(ws, 2L)
  b <- mk_bounds(ws, rec, pat)
  expect_true(all(is.finite(b)) && all(b[, 1] < -700))
  # Double-precision pruning with per-node rescaling, from the same table.
  table <- mk_table(rec, rate_pattern(2, "ER"), 1)
  for (j in 1:2) {
    logl <- 0
    L <- vector("list", rec$n_total)
    for (v in rev(rec$preorder)) {
      if (v <= n) {
        L[[v]] <- as.numeric(1:2 == pat[v, j])
        next
      }
      acc <- c(1, 1)
      for (ch in rec$children[rec$child_ptr[v]:(rec$child_ptr[v + 1] - 1)]) {
        cdf <- matrix(table$cdf[table$branch_class[ch] * 4 + 1:4], 2, byrow = TRUE)
        acc <- acc * drop(cbind(cdf[, 1], 1 - cdf[, 1]) %*% L[[ch]])
      }
      logl <- logl + log(max(acc))
      L[[v]] <- acc / max(acc)
    }
    ref <- logl + log(sum(L[[rec$root]]) / 2)
    expect_equal(mean(b[j, ]), ref, tolerance = 1e-9)
  }
})

test_that("handles: released, double-released, collected, restored and foreign ones fail cleanly", {
  rec <- bounds_record(bounds_tree(8, 41))
  ri <- rate_pattern(2, "ER")
  pat <- matrix(1L, 8, 1)
  ws <- mk_prepare(rec, ri, 0.5)
  path <- tempfile(fileext = ".rds")
  saveRDS(ws, path)
  restored <- readRDS(path)
  foreign <- getNativeSymbolInfo("_tarnwick_compile_tree_cpp", "tarnwick")$address
  class(foreign) <- "tarnwick_mk_workspace"
  expect_null(mk_release(ws))
  expect_null(mk_release(ws))
  for (h in list(ws, restored)) {
    expect_error(mk_bounds(h, rec, pat), "released common Mk workspace", fixed = TRUE)
    expect_error(mk_simulate(h, 1L), "invalid common Mk simulation request", fixed = TRUE)
  }
  expect_null(mk_release(restored))
  for (h in list(foreign, list(1), NULL)) {
    expect_error(mk_bounds(h, rec, pat), "invalid common Mk workspace", fixed = TRUE)
    expect_error(mk_simulate(h, 1L), "invalid common Mk simulation request", fixed = TRUE)
    expect_error(mk_release(h), "invalid common Mk workspace", fixed = TRUE)
  }
  # Handles dropped without release are freed by the collector, once.
  for (i in 1:20) mk_prepare(rec, ri, 0.5)
  kept <- mk_prepare(rec, ri, 0.5)
  invisible(gc())
  mk_release(kept)
  invisible(gc())
  expect_identical(mk_simulate(mk_prepare(rec, ri, 0.5), 2L) >= 1L, matrix(TRUE, 8, 2))
})

test_that("bad input is rejected with its exact message", {
  tree <- bounds_tree(6, 51)
  rec <- bounds_record(tree)
  ri <- rate_pattern(2, "ARD")
  ws <- mk_prepare(rec, ri, c(0.5, 1))
  pat <- matrix(1L, 6, 1)
  edit <- function(field, value) {
    r <- rec
    r[[field]] <- value
    r
  }
  dup_pre <- rec$preorder
  dup_pre[3] <- dup_pre[2]
  root_parent <- rec$parent
  root_parent[rec$root] <- 1L
  forward <- rec$parent
  forward[rec$preorder[2]] <- rec$preorder[3]
  negative <- rec$branch_length_by_node
  negative[rec$preorder[2]] <- -1
  comb <- ape::stree(10, "left")
  comb$edge.length <- seq_len(nrow(comb$edge)) / 10
  long <- bounds_record(comb)
  long_rates <- matrix(0L, 1000, 1000)
  prepare_cases <- list(
    list(rec, ri, NaN, "invalid common Mk simulation workspace"),
    list(rec, ri, c(0.5, -1), "invalid common Mk simulation workspace"),
    list(rec, ri, c(Inf, 1), "invalid common Mk simulation workspace"),
    list(rec, ri[, 1, drop = FALSE], 1, "invalid common Mk simulation workspace"),
    list(rec, matrix(0L, 1, 1), 1, "invalid common Mk simulation workspace"),
    list(edit("n_tip", 1L), ri, 1, "invalid common Mk simulation workspace"),
    list(edit("preorder", rec$preorder[-1]), ri, 1, "invalid common Mk simulation workspace"),
    list(edit("parent", root_parent), ri, 1, "invalid common Mk simulation workspace"),
    list(edit("root", NULL), ri, 1, "invalid common Mk simulation workspace"),
    list(edit("preorder", dup_pre), ri, 1, "invalid Mk preorder"),
    list(edit("parent", forward), ri, 1, "invalid Mk branch/parent"),
    list(edit("branch_length_by_node", negative), ri, 1, "invalid Mk branch/parent"),
    list(rec, ri, 0.5, "rate_index refers to a missing parameter."),
    list(rec, ri, c(1e308, 1e308), "common Mk transition probabilities are numerically invalid"),
    list(long, long_rates, 1, paste("common Mk transition cache exceeds 64 MiB for distinct branch",
                                    "lengths; reduce tree size or state count")))
  for (cs in prepare_cases) {
    expect_error(mk_prepare(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE)
  }
  expect_error(mk_simulate(ws, 0L), "invalid common Mk simulation request", fixed = TRUE)
  expect_error(mk_simulate(ws, .Machine$integer.max), "common Mk simulation output is too large",
               fixed = TRUE)

  other <- bounds_record(bounds_tree(6, 52))
  poly <- bounds_record(ape::read.tree(text = "(a:1,b:1,(c:1,d:1):1,(e:1,f:1):1);"))
  bounds_cases <- list(
    list(ws, other, pat, "proposal workspace and tree do not match"),
    list(ws, edit("preorder", dup_pre), pat, "invalid nuisance preorder"),
    list(ws, edit("parent", root_parent), pat, "invalid nuisance root"),
    list(ws, edit("branch_length_by_node", negative), pat,
         "nuisance tests require strictly positive finite branches"),
    list(mk_prepare(poly, ri, c(1, 1)), poly, pat, "nuisance tests require a binary tree"),
    list(mk_prepare(rec, rate_pattern(9, "ER"), 1), rec, pat, "invalid nuisance tree/state workspace"),
    list(ws, rec, matrix(1L, 5, 1), "nuisance patterns do not match the tree"),
    list(ws, rec, matrix(3L, 6, 1), "nuisance states are outside the declared state space"),
    list(ws, rec, matrix(0L, 6, 1), "nuisance states are outside the declared state space"))
  for (cs in bounds_cases) {
    expect_error(mk_bounds(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE)
  }
})
