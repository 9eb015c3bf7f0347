k_perm_fixture <- function(n = 30, seed = 4) {
  set.seed(seed)
  tree <- k_random_tree(n, polytomies = TRUE, singles = 2)
  X <- cbind(rnorm(n), rnorm(n) + seq_len(n) / 5, rnorm(n, 50))
  list(tree = tree, rec = tw_compile(tree), C = k_vcv(tree), X = X, n = n)
}

test_that("controlled permutations equal an R loop over the same rows", {
  f <- k_perm_fixture()
  set.seed(9)
  perms <- rbind(seq_len(f$n), t(replicate(59, sample(f$n))))
  res <- k_perm(f$rec, f$X, 60, perms, include_observed = TRUE)
  obs <- k_dense(f$C, f$X)
  sim <- t(apply(perms, 1, function(r) k_dense(f$C, f$X[r, ])))
  expect_lt(k_rel_diff(res$K, obs), 1e-10)
  expect_lt(k_rel_diff(res$sim_K, sim), 1e-10)
  expect_identical(res$sim_K[1, ], res$K)
  count <- colSums(sweep(res$sim_K, 2, res$K, ">=") | abs(sweep(res$sim_K, 2, res$K)) <=
                     2^-49 * pmax(1, abs(res$sim_K)))
  P <- count / 60
  expect_identical(res$exceedance_count, as.numeric(count))
  expect_equal(res$P, P, tolerance = 0)
  expect_equal(res$MCSE_P, sqrt(P * (1 - P) / 60), tolerance = 1e-14)
  expect_identical(res[c("nsim_requested", "nsim_successful", "n_randomizations", "permutation_mode",
                         "include_observed")],
                   list(nsim_requested = 60L, nsim_successful = rep(60L, 3), n_randomizations = 60L,
                        permutation_mode = "controlled", include_observed = FALSE))
  batch <- tw_call("fast_k_tree_batch_cpp", f$rec, f$X, 64L)
  expect_identical(res[c("sum_inv", "normalization")], batch[c("sum_inv", "normalization")])
})

test_that("internal shuffles are Fisher-Yates on R's generator, with the observed arrangement first", {
  f <- k_perm_fixture()
  set.seed(21)
  res <- k_perm(f$rec, f$X, 50, include_observed = TRUE, simulation_chunk = 7L)
  seed_after <- .Random.seed
  set.seed(21)
  rows <- k_r_shuffles(50, f$n, include_observed = TRUE)
  expect_identical(.Random.seed, seed_after)
  ref <- k_perm(f$rec, f$X, 50, rows)
  expect_identical(res$sim_K, ref$sim_K)
  expect_identical(res$exceedance_count, ref$exceedance_count)
  expect_identical(res[c("permutation_mode", "include_observed", "n_randomizations", "simulation_chunk")],
                   list(permutation_mode = "internal_rng", include_observed = TRUE, n_randomizations = 49L,
                        simulation_chunk = 7L))
  # One at a time, in batches that the budget cuts below the simulation
  # chunk: on two threads, and on one thread with several permutations per
  # sweep (eleven traits are too many to fuse; three are not, but a budget
  # of 1.5 fused columns leaves a block of one, so they are not fused
  # either). Up to eight traits the shuffles are drawn as values, beyond as
  # indices; with two threads the workers replay the drawn swaps.
  mib <- 1048576
  X11 <- cbind(f$X, matrix(rnorm(f$n * 8), f$n))
  set.seed(21)
  ref11 <- k_perm(f$rec, X11, 50, rows)
  one_column <- 8 * 3 * (2 * (f$n + f$tree$Nnode) + 3) / mib
  cases <- list(list(budget = 64, X = f$X, ref = ref$sim_K, threads = 2L),
                list(budget = 3 * 30 * 4 / mib, X = f$X, ref = ref$sim_K, threads = 2L),
                list(budget = 1.5 * one_column, X = f$X, ref = ref$sim_K, threads = 1L),
                list(budget = 64, X = X11, ref = ref11$sim_K, threads = 1L),
                list(budget = 64, X = X11, ref = ref11$sim_K, threads = 2L),
                list(budget = 0.008, X = X11, ref = ref11$sim_K, threads = 1L))
  for (case in cases) {
    set.seed(21)
    got <- k_with_budget(case$budget, k_perm(f$rec, case$X, 50, trait_chunk = 4L, include_observed = TRUE,
                                             n_threads = case$threads, simulation_chunk = 7L))
    label <- paste(case$budget, ncol(case$X), case$threads)
    expect_identical(got$sim_K, case$ref, label = label)
    expect_identical(.Random.seed, seed_after, label = label)
  }
  c <- res$exceedance_count
  q <- (c - 1) / 49
  expect_equal(res$P, c / 50, tolerance = 0)
  expect_equal(res$MCSE_P, ifelse(q <= 0 | q >= 1, 0, sqrt(49 * q * (1 - q)) / 50), tolerance = 1e-14)
})

test_that("a caterpillar tree, as deep as trees get, gives the dense K under R's shuffles", {
  # The down pass keeps one state per depth: on a caterpillar every internal
  # node has its own depth. Two traits on two threads (values replayed by the
  # workers, several permutations per sweep) and eleven on one (indices,
  # sweeps of seven).
  set.seed(8)
  n <- 60
  tree <- ape::stree(n, "left")
  tree$edge.length <- runif(nrow(tree$edge), 0.1, 1)
  rec <- tw_compile(tree)
  X <- matrix(rnorm(n * 11), n)
  set.seed(5)
  rows <- k_r_shuffles(30, n, include_observed = TRUE)
  ref <- t(apply(rows, 1, function(r) k_dense(k_vcv(tree), X[r, ])))
  for (case in list(list(traits = 1:2, threads = 2L), list(traits = 1:11, threads = 1L))) {
    set.seed(5)
    got <- k_perm(rec, X[, case$traits, drop = FALSE], 30, include_observed = TRUE, n_threads = case$threads,
                  simulation_chunk = 7L)
    expect_lt(k_rel_diff(got$sim_K, ref[, case$traits, drop = FALSE]), 1e-10)
  }
})

test_that("P and sim_K do not depend on threads, trait chunks, budgets or the evaluation strategy", {
  f <- k_perm_fixture(n = 40)
  X1 <- f$X[, 2, drop = FALSE]
  set.seed(3)
  perms <- t(replicate(70, sample(f$n)))
  for (X in list(X1, f$X)) {
    for (supplied in list(NULL, perms)) {
      set.seed(77)
      ref <- k_perm(f$rec, X, 70, supplied, simulation_chunk = 1000L)
      settings <- list(
        list(threads = 2L, chunk = 64L, budget = 64, sim_chunk = 9L),
        list(threads = 1L, chunk = 1L, budget = 64, sim_chunk = 1000L),
        list(threads = 1L, chunk = 2L, budget = 0.01, sim_chunk = 1000L),  # smaller fused blocks
        list(threads = 1L, chunk = 64L, budget = 1e-6, sim_chunk = 13L),  # too small: one at a time
        list(threads = 2L, chunk = 1L, budget = "big", sim_chunk = 1L)
      )
      for (s in settings) {
        set.seed(77)
        got <- k_with_budget(s$budget, k_perm(f$rec, X, 70, supplied, trait_chunk = s$chunk,
                                              n_threads = s$threads, simulation_chunk = s$sim_chunk))
        label <- paste(ncol(X), is.null(supplied), paste(unlist(s), collapse = "/"))
        expect_identical(got[names(got) != "simulation_chunk"], ref[names(ref) != "simulation_chunk"],
                         label = label)
        expect_identical(.Random.seed, { set.seed(77); k_perm(f$rec, X, 70, supplied); .Random.seed },
                         label = label)
      }
    }
  }
})

test_that("degenerate cases: only the observed arrangement, constant traits, no simulated values", {
  f <- k_perm_fixture(n = 12)
  one <- k_perm(f$rec, f$X, 1, include_observed = TRUE)
  expect_identical(one$P, c(1, 1, 1))
  expect_identical(one$n_randomizations, 0L)
  expect_identical(one$MCSE_P, rep(NA_real_, 3))

  X <- cbind(f$X[, 1], 3)
  res <- k_perm(f$rec, X, 20, return_sim = FALSE)
  expect_length(res, 12)
  expect_false("sim_K" %in% names(res))
  expect_true(is.nan(res$K[2]))
  expect_identical(list(res$P[2], res$MCSE_P[2], res$exceedance_count[2], res$nsim_successful[2]),
                   list(NA_real_, NA_real_, 0, 0L))
  # The controlled mode ignores include_observed.
  ctl <- k_perm(f$rec, X, 2, rbind(1:12, 12:1), include_observed = TRUE)
  expect_false(ctl$include_observed)
  expect_identical(ctl$n_randomizations, 2L)
})

test_that("bad input is rejected before any shuffle is drawn", {
  f <- k_perm_fixture(n = 6)
  rec <- k_small_record()
  X <- matrix(c(1, 2, 4), 3)
  branch <- rec$branch_length_by_node
  tree_cases <- list(
    list(k_edit(rec, postorder = NULL), "compiled_tree is missing canonical tree-core fields."),
    list(k_edit(rec, n_tip = "3"), "compiled_tree$n_tip must be a scalar integer."),
    list(k_edit(rec, n_tip = 1L), "compiled_tree$n_tip must be a finite integer."),
    list(k_edit(rec, n_total = 3L), "compiled_tree$n_total must be a finite integer."),
    list(k_edit(rec, root = NA_integer_), "compiled_tree$root must be a finite integer."),
    list(k_edit(rec, root = 2L), "compiled_tree$root must be an internal node."),
    list(k_edit(rec, parent = 1:4), "compiled_tree$parent has an incompatible length or type."),
    list(k_edit(rec, children = c(5, 3, 1.5, 2)), "compiled_tree$children must contain finite integer values."),
    list(k_edit(rec, branch_length_by_node = replace(branch, 1, NaN)),
         "compiled_tree$branch_length_by_node must be finite."),
    list(k_edit(rec, preorder = c(4L, 5L, 1L, 2L, 0L)), "compiled_tree traversal arrays contain invalid node ids."),
    list(k_edit(rec, child_ptr = rec$child_ptr - 1L), "compiled_tree$child_ptr must use the canonical 1-based offsets."),
    list(k_edit(rec, child_ptr = c(1L, 1L, 3L, 1L, 3L, 5L)), "compiled_tree$child_ptr is not monotone."),
    list(k_edit(rec, children = c(5L, 3L, 1L, 6L)), "compiled_tree$children contains an invalid node id."),
    list(k_edit(rec, branch_length_by_node = replace(branch, 5, 0)),
         "K tree permutation kernel requires positive non-root branches."),
    list(k_edit(rec, parent = replace(rec$parent, 1, 9L)), "compiled_tree has an invalid parent traversal."),
    list(k_edit(rec, branch_length_by_node = replace(branch, c(1, 5), 1e308)),
         "compiled_tree tip root distances are not finite."),
    list(k_edit(rec, branch_length_by_node = replace(branch, 3, 1e-320)),
         "tree Schur-complement precision is not finite and positive.")
  )
  for (case in tree_cases) {
    expect_error(k_perm(case[[1]], X, 5), case[[2]], fixed = TRUE)
  }
  # A zero or negative root entry is ignored by the strict reader too.
  expect_silent(k_perm(k_edit(rec, branch_length_by_node = replace(branch, 4, -1)), X, 5))

  perm_ok <- rbind(1:6, 6:1)
  cases <- list(
    list(nsim = 0, "nsim must be a positive integer."),
    list(trait_chunk = 0L, "trait_chunk must be positive."),
    list(simulation_chunk = 0L, "simulation_chunk must be a positive integer."),
    list(X = f$X[-1, ], "X must have one row per compiled tree tip and at least one trait."),
    list(X = f$X[, 0], "X must have one row per compiled tree tip and at least one trait."),
    list(X = replace(f$X, 2, Inf), "X must contain only finite values."),
    list(n_threads = 0L, "n_threads must be positive."),
    list(nsim = 3, permutations = perm_ok, "permutations must have nsim rows and one column per tip."),
    list(nsim = 2, permutations = perm_ok[, -1], "permutations must have nsim rows and one column per tip."),
    list(nsim = 2, permutations = rbind(1:6, c(2L, 2:6)), "each permutation row must contain 1:n exactly once."),
    list(nsim = 2, permutations = rbind(1:6, c(0L, 2:6)), "each permutation row must contain 1:n exactly once."),
    list(nsim = 2, permutations = rbind(1:6, c(1:5, NA)), "each permutation row must contain 1:n exactly once.")
  )
  for (case in cases) {
    args <- utils::modifyList(list(record = f$rec, X = f$X, nsim = 2), case[names(case) != ""])
    set.seed(1)
    expect_error(do.call(k_perm, args), case[[which(names(case) == "")]], fixed = TRUE)
    expect_identical(.Random.seed, { set.seed(1); .Random.seed })
  }
  expect_error(k_perm(f$rec, f$X, 2, permutations = 1:6), "permutations must be a matrix.", fixed = TRUE)
})
