# The clade scan: per-clade K and lambda against the tree K batch and the
# lambda optimiser on keep.tip-pruned crowns, grouping by observation
# pattern, statuses and messages, the per-clade error guard, and the delta
# callback path.

scan_fixture <- function(seed = 5, n = 60, ultrametric = FALSE) {
  tree <- het_tree(n, seed, ultrametric = ultrametric)
  tree$tip.label <- sample(tree$tip.label)
  record <- tw_compile(tree)
  inner <- (n + 1):max(tree$edge)
  sizes <- vapply(inner, function(v) het_n_tips_below(tree, v), 1)
  # Overlapping crowns of several sizes, the whole tree among them.
  nodes <- c(record$root, inner[sizes %in% 6:25][1:5])
  plan <- het_plan(tree, nodes = nodes, record = record)
  set.seed(seed)
  data <- matrix(rnorm(n * 6), n, 6)
  data[c(3, 8, 20, 33, 41), 1:2] <- NA     # one pattern shared by two traits
  data[sample(n, 15), 3] <- NA             # a second pattern
  data[, 5] <- data[, 5] + ape::rTraitCont(tree)[tree$tip.label]
  if (ultrametric) {
    # Trait 6 under Pagel's lambda above 1 on the whole tree: shared
    # branch lengths stretched towards the tree's boundary.
    C <- ape::vcv(tree)
    h <- diag(C)[1]
    tip_parent <- tree$edge[match(seq_len(n), tree$edge[, 2]), 1]
    depth <- ape::node.depth.edgelength(tree)
    bound <- min(h / depth[tip_parent])
    lambda <- 1 + 0.9 * (bound - 1)
    C[upper.tri(C) | lower.tri(C)] <- lambda * C[upper.tri(C) | lower.tri(C)]
    data[, 6] <- drop(crossprod(chol(C), rnorm(n)))[match(tree$tip.label, rownames(C))]
  }
  list(tree = tree, plan = plan, data = data)
}

test_that("K and lambda equal the tree routines on keep.tip-pruned crowns", {
  for (ultra in c(FALSE, TRUE)) {
    f <- scan_fixture(seed = if (ultra) 9 else 5, ultrametric = ultra)
    k <- het_scan(f$plan, f$data, "K", signal_test = TRUE, keep_cores = TRUE)
    lam <- het_scan(f$plan, f$data, "lambda", signal_test = TRUE)
    expect_identical(names(k), c("estimate", "n_obs", "status", "message", "blocked", "cores",
                                 "data", "delta_details", "delta_contexts", "P_signal"))
    T <- ncol(f$data)
    computed <- 0
    for (c in seq_along(f$plan$nodes)) {
      for (t in seq_len(T)) {
        r <- (c - 1) * T + t
        p <- het_pruned(f$plan, f$data, c, t)
        expect_identical(k$n_obs[r], length(p$x))
        if (length(p$x) < 3) {
          expect_identical(c(k$status[r], lam$status[r]), rep("insufficient_data", 2))
          expect_identical(k$message[r], "fewer than 3 observed species")
          expect_true(is.na(k$estimate[r]) && is.na(lam$estimate[r]) && is.null(k$cores[[c]][[t]]))
          next
        }
        computed <- computed + 1
        expect_identical(c(k$status[r], lam$status[r]), c("ok", "ok"))
        expect_identical(k$message[r], NA_character_)
        ref_k <- tw_call("fast_k_tree_batch_cpp", p$record, cbind(p$x), 64L)$K
        expect_equal(k$estimate[r], ref_k, tolerance = 1e-12)
        expect_identical(k$cores[[c]][[t]], p$record)
        expect_identical(k$data[[c]][[t]], p$x)
        ref_l <- tw_call("fast_lambda_tree_optimize_cpp", p$record, cbind(p$x), NULL, TRUE, FALSE,
                         101L, 64L, 1L, 1e-8)
        expect_equal(lam$estimate[r], ref_l$lambda, tolerance = 1e-10)
        expect_equal(lam$P_signal[r], ref_l$P, tolerance = 1e-10)
      }
    }
    expect_gt(computed, 30)
    expect_true(all(is.na(k$P_signal)))
    # On the ultrametric tree the bound of some crown lies above 1 and the
    # search uses it; elsewhere it is 1.
    if (ultra) expect_gt(lam$estimate[6], 1)
    if (!ultra) expect_lte(max(lam$estimate, na.rm = TRUE), 1)
  }
})

test_that("traits sharing an observation pattern get the same crown, and each the fit it gets alone", {
  f <- scan_fixture()
  s <- het_scan(f$plan, f$data, "K", keep_cores = TRUE)
  # Traits 1 and 2 miss the same species, 4 and 6 none, 3 others.
  for (c in seq_along(f$plan$nodes)) {
    cores <- s$cores[[c]]
    expect_identical(cores[[1]], cores[[2]])
    expect_identical(cores[[4]], cores[[6]])
    if (!is.null(cores[[1]]) && !is.null(cores[[3]])) expect_false(identical(cores[[1]], cores[[3]]))
  }
  T <- ncol(f$data)
  for (t in seq_len(T)) {
    alone <- het_scan(f$plan, f$data[, t, drop = FALSE], "K", keep_cores = TRUE)
    rows <- seq(t, length(s$estimate), by = T)
    expect_identical(s$estimate[rows], alone$estimate, label = paste("trait", t))
    expect_identical(s$status[rows], alone$status, label = paste("trait", t))
    expect_identical(lapply(s$cores, `[[`, t), lapply(alone$cores, `[[`, 1L), label = paste("trait", t))
  }
  # K without the signal test keeps no data columns.
  expect_true(all(vapply(s$data, function(d) all(vapply(d, is.null, TRUE)), TRUE)))
  plain <- het_scan(f$plan, f$data, "lambda")
  expect_true(all(vapply(c(plain$cores, plain$data), is.null, TRUE)))
  expect_identical(plain$delta_contexts, list())
  expect_identical(plain$delta_details, list())
})

test_that("statuses and messages of every kind of (clade, trait) pair", {
  # Crown 1: a clean bifurcating crown; crown 2 has a zero-length internal
  # edge; crown 3 a zero-length tip edge; crown 4 a polytomy.
  crowns <- list(
    het_newick("((a:1,b:1):1,((c:1,d:1):0.5,(e:1,f:2):1):1);"),
    het_newick("((a:1,b:1):0,((c:1,d:1):0.5,(e:1,f:2):1):1);"),
    het_newick("((a:0,b:1):1,((c:1,d:1):0.5,(e:1,f:2):1):1);"),
    het_newick("((a:1,b:1,c:1):1,(d:1,(e:1,f:2):1):1);"))
  plan <- list(trees = crowns, tips = rep(list(1:6), 4))
  data <- cbind(c(0.3, 1.2, -0.4, 2.0, 0.9, 1.7),   # ordinary
                c(1, 1, 1, 1, 1, 1),                # constant
                c(0.3, NA, NA, 2.0, 0.9, 1.7),      # 4 observed
                c(0.3, Inf, -0.4, 2.0, 0.9, 1.7),   # infinite
                c(0.3, NaN, -0.4, 2.0, 0.9, 1.7),   # NaN that is not NA
                c(0, 1, 0, 1, 1, 0))                # binary
  row <- function(c, t) as.vector(outer(t, (c - 1) * ncol(data), `+`))
  few <- "fewer than 5 observed species"
  bad <- "trait contains non-finite values other than NA"
  k_undef <- "K is undefined for a constant or numerically degenerate trait"
  for (method in c("K", "lambda", "D")) {
    s <- het_scan(plan, data, method, min_obs = 5L)
    expect_identical(s$n_obs[row(1, 1:6)], c(6L, 6L, 4L, 6L, 5L, 6L))
    expect_identical(s$status[row(1:4, 3)], rep("insufficient_data", 4))
    expect_identical(s$message[row(1:4, 3)], rep(few, 4))
    expect_identical(s$status[row(1:4, 4)], rep("invalid_trait", 4))
    expect_identical(s$status[row(1:4, 5)], rep("invalid_trait", 4))
    expect_identical(s$message[row(1:4, 5)], rep(bad, 4))
    expect_true(all(is.na(s$estimate[row(1:4, 3:5)])))
    # Zero internal edge blocks all but lambda; zero tip edge blocks all.
    expect_identical(s$blocked, c(FALSE, method != "lambda", TRUE, FALSE))
    blocked <- which(s$blocked)
    expect_identical(unique(s$status[row(blocked, c(1, 2, 6))]), "invalid_subtree")
    expect_true(all(is.na(s$message[row(blocked, c(1, 2, 6))])))
  }
  k <- het_scan(plan, data[, -6], "K", min_obs = 5L)
  expect_identical(k$status[row(1, 2)], "undefined")
  expect_identical(k$message[row(1, 2)], k_undef)
  lam <- het_scan(plan, data, "lambda", min_obs = 5L)
  expect_identical(lam$status[row(1:2, 2)], rep("undefined", 2))
  expect_identical(lam$message[row(1, 2)], "lambda likelihood is undefined on this trait/tree")
  expect_identical(lam$status[row(2, 1)], "ok")

  # D screens only: 0/1 states on a bifurcating crown are ok (estimate
  # left to the calibration), a polytomy or a single state is reported.
  d <- het_scan(plan, data[, c(6, 2)], "D", min_obs = 5L)
  expect_identical(d$status[c(1, 2)], c("ok", "undefined"))
  expect_identical(d$message[2], "D is undefined for a single-state crown")
  expect_identical(d$status[7:8], rep("invalid_subtree", 2))
  expect_identical(d$message[7], "D heterogeneity requires bifurcating crowns; resolve polytomies explicitly")
  expect_true(all(is.na(d$estimate)))
  # A state other than 0/1 sinks every computed row of that clade.
  d <- het_scan(plan, data[, c(6, 1)], "D", min_obs = 5L)
  expect_identical(d$status[1:2], rep("invalid_subtree", 2))
  expect_identical(d$message[1:2], rep("D requires binary states coded as 0/1", 2))
})

test_that("errors of the library inside a clade are recorded on its rows and the scan goes on", {
  f <- scan_fixture()
  T <- ncol(f$data)
  # Crown 2 gets a negative edge, which tree compilation refuses.
  plan <- f$plan
  plan$trees[[2]]$edge.length[1] <- -0.5
  refused <- tw_call("tree_core_validate_cpp", plan$trees[[2]]$edge, plan$trees[[2]]$edge.length,
                     length(plan$trees[[2]]$tip.label))$message
  good <- het_scan(f$plan, f$data, "K", keep_cores = TRUE, signal_test = TRUE)
  s <- het_scan(plan, f$data, "K", keep_cores = TRUE, signal_test = TRUE)
  rows2 <- T + seq_len(T)
  grouped <- rows2[good$status[rows2] == "ok"]
  expect_identical(s$status[grouped], rep("invalid_subtree", length(grouped)))
  expect_identical(s$message[grouped], rep(refused, length(grouped)))
  expect_true(all(is.na(s$estimate[grouped])))
  expect_null(s$cores[[2]])
  good$status[grouped] <- "invalid_subtree"
  good$estimate[grouped] <- NA
  expect_identical(s[c("status", "estimate")], good[c("status", "estimate")])

  # A pruning that loses a tip or reorders tips is the library's own check.
  keep <- ape::keep.tip
  good <- het_scan(f$plan, f$data[, 1:3], "lambda")
  for (case in list(list(function(phy, tip) keep(phy, tip[-1]), "unexpected retained clade tips"),
                    list(function(phy, tip) {
                      out <- keep(phy, tip)
                      out$tip.label <- rev(out$tip.label)
                      out
                    }, "unexpected retained clade tip order"))) {
    local({
      het_local_replace("keep.tip", case[[1]], "ape")
      s <- het_scan(f$plan, f$data[, 1:3], "lambda")
      pruned <- which(vapply(f$plan$tips, function(t) anyNA(f$data[t, 1:3]), TRUE))
      rows <- as.vector(outer(1:3, (pruned - 1) * 3, `+`))
      rows <- rows[good$status[rows] == "ok"]
      expect_identical(unique(s$status[rows]), "invalid_subtree")
      expect_identical(unique(s$message[rows]), case[[2]])
    })
  }
})

test_that("R conditions from called R functions end the call unchanged", {
  f <- scan_fixture()
  probe <- structure(class = c("tw_probe", "error", "condition"),
                     list(message = "raised inside keep.tip", call = NULL))
  local({
    het_local_replace("keep.tip", function(phy, tip) stop(probe), "ape")
    expect_identical(tryCatch(het_scan(f$plan, f$data, "K"), tw_probe = identity), probe)
  })
  # The session carries on.
  expect_identical(het_scan(f$plan, f$data, "K")$status[1], "ok")
})

test_that("malformed input ends the call with its message", {
  f <- scan_fixture()
  plan <- f$plan
  numeric_edge <- plan
  storage.mode(numeric_edge$trees[[2]]$edge) <- "double"
  short_lengths <- plan
  short_lengths$trees[[2]]$edge.length <- short_lengths$trees[[2]]$edge.length[-1]
  with_tips <- function(i, value) {
    plan$tips[[i]] <- value
    plan
  }
  cases <- list(
    list(plan, f$data, "k", 3L, "unknown clade signal method"),
    list(plan, f$data, "K", 2L, "invalid clade scan dimensions"),
    list(list(trees = plan$trees, tips = plan$tips[-1]), f$data, "K", 3L, "invalid clade scan dimensions"),
    list(list(trees = plan$trees), f$data, "K", 3L, "invalid clade scan dimensions"),
    list(plan, f$data[, 0], "K", 3L, "too many clade/trait output rows"),
    list(with_tips(2, plan$tips[[2]][-1]), f$data, "K", 3L, "inconsistent clade labels/tips"),
    list(with_tips(2, replace(plan$tips[[2]], 1, 61L)), f$data, "K", 3L, "clade tip outside data matrix"),
    list(with_tips(2, replace(plan$tips[[2]], 1, 0L)), f$data, "K", 3L, "clade tip outside data matrix"),
    list(with_tips(2, replace(plan$tips[[2]], 1, NA)), f$data, "K", 3L, "clade tip outside data matrix"),
    list(numeric_edge, f$data, "K", 3L, "inconsistent crown edges/lengths"),
    list(short_lengths, f$data, "lambda", 3L, "inconsistent crown edges/lengths"))
  for (case in cases) {
    expect_error(het_scan(case[[1]], case[[2]], case[[3]], case[[4]]), case[[5]], fixed = TRUE)
  }
  expect_error(het_scan(plan, as.vector(f$data), "K"), "data must be a matrix.", fixed = TRUE)
})

test_that("delta goes through the package's callbacks once per clade with all its patterns", {
  skip_if_not(exists(".heterogeneity_delta_batch", asNamespace("tarnwick")))
  tree <- example_tree()
  traits <- example_traits()[tree$tip.label, ]
  record <- tw_compile(tree)
  plan <- het_plan(tree, min_tips = 6, max_tips = 15, record = record)
  data <- cbind(traits$diet_state, traits$habitat_binary, traits$diet_state, rep(1, nrow(traits)))
  data[c(2, 7), 3] <- NA
  control <- delta_control(sim = 200, burn = 20, thin = 2)
  calls <- new.env()
  calls$n <- 0L
  batch <- tarnwick:::.heterogeneity_delta_batch
  het_local_replace(".heterogeneity_delta_batch", function(...) {
    calls$n <- calls$n + 1L
    batch(...)
  }, "tarnwick")
  set.seed(3)
  s <- het_scan(plan, data, "Delta", keep_cores = TRUE, delta_control = control)
  expect_identical(calls$n, length(plan$nodes))

  # The same batches built by hand from the canonical crowns, same seed.
  set.seed(3)
  T <- ncol(data)
  for (c in seq_along(plan$nodes)) {
    crown <- tarnwick:::.safe_canonicalize_core(plan$trees[[c]])
    rows <- plan$tips[[c]]
    X <- data[rows, , drop = FALSE]
    seen <- !is.na(X)
    key <- apply(seen, 2, paste, collapse = "")
    groups <- split(seq_len(T), factor(key, levels = unique(key)))
    trees <- lapply(groups, function(g) {
      keep <- seen[, g[1]]
      if (all(keep)) crown else ape::keep.tip(crown, crown$tip.label[keep])
    })
    matrices <- lapply(groups, function(g) X[seen[, g[1]], g, drop = FALSE])
    kept <- lapply(groups, function(g) rows[seen[, g[1]]])
    ref <- batch(unname(trees), unname(lapply(matrices, unname)), unname(lapply(groups, `-`, 1L)),
                 control, T, unname(kept))
    r <- (c - 1) * T + seq_len(T)
    expect_identical(s$estimate[r], ref$estimate)
    expect_identical(s$status[r], ref$status)
    expect_identical(s$message[r], ref$message)
    expect_identical(s$delta_details[[c]], ref$details)
    expect_identical(s$delta_contexts[[c]], ref$contexts)
  }
  expect_identical(s$status[4], "undefined")
  expect_true(all(vapply(c(s$cores, s$data), is.null, TRUE)))

  # An R error inside the batch function reaches the caller unchanged.
  probe <- structure(class = c("tw_probe", "error", "condition"),
                     list(message = "raised inside the delta batch", call = NULL))
  het_local_replace(".heterogeneity_delta_batch", function(...) stop(probe), "tarnwick")
  expect_identical(tryCatch(het_scan(plan, data, "Delta", delta_control = control), tw_probe = identity),
                   probe)
})

test_that("an interrupt ends a long lambda scan and the scan runs again at once", {
  skip_on_os("windows")
  # The long scan (every clade of 10 to 500 tips, 400 traits) takes several
  # seconds; the interrupt comes after one.
  out <- run_interrupted(
    c("set.seed(1)",
      "n <- 2000",
      "tree <- ape::rtree(n)",
      "rec <- .Call('_tarnwick_compile_tree_cpp', tree$edge, tree$edge.length, n, PACKAGE = 'tarnwick')",
      "sizes <- vapply(ape::prop.part(tree), length, 1L)",
      "nodes <- ((n + 1):(n + tree$Nnode))[sizes >= 10 & sizes <= 500]",
      "plan <- .Call('_tarnwick_heterogeneity_plan_cpp', rec, tree$tip.label, nodes, 3L, 3L, Inf,",
      "  PACKAGE = 'tarnwick')",
      "X <- matrix(rnorm(n * 400), n)",
      "X[sample(n, 200), 1:200] <- NA",
      "scan <- function(p, k) .Call('_tarnwick_heterogeneity_scan_cpp', p, X[, seq_len(k), drop = FALSE],",
      "  'lambda', 3L, FALSE, NULL, TRUE, PACKAGE = 'tarnwick')",
      "small <- list(trees = plan$trees[1:5], tips = plan$tips[1:5])",
      "before <- scan(small, 3)"),
    "scan(plan, 400)",
    "cat(identical(scan(small, 3), before), '\\n')")
  expect_identical(out, c("interrupted", "TRUE"))
})
