# Every routine of the package in registry order, with its arity.
routine_table <- data.frame(
  name = c("canonical_order_bytes_cpp", "canonical_tree_graph_cpp", "phylo_d_stream_cpp",
           "delta_warning_reason_cpp", "delta_diagnostics_cpp", "fast_k_chol_batch_cpp",
           "fast_k_chol_permutation_cpp", "fast_k_chol_permutation_p_cpp", "lambda_loglik_cpp",
           "lambda_loglik_spectral_cpp", "lambda_loglik_spectral_projected_cpp",
           "lambda_loglik_spectral_projected_batch_cpp", "phylo_d_sums_cpp",
           "brownian_threshold_cpp", "brownian_tree_threshold_cpp", "heterogeneity_mk_prepare_cpp",
           "heterogeneity_mk_release_cpp", "heterogeneity_mk_simulate_cpp",
           "heterogeneity_mk_loglik_bounds_cpp", "fast_ace_fit_prepare_cpp",
           "fast_ace_fit_deviance_cpp", "fast_ace_er_deviance_cpp", "fast_ace_er_reference_cpp",
           "fast_ace_fit_update_cpp", "fast_ace_fit_recoveries_cpp", "fast_ace_fit_stability_cpp",
           "fast_ace_fit_liks_cpp", "fast_ace_fit_gradient_cpp", "fast_ace_fit_root_cpp",
           "fast_ace_fit_rate_scale_cpp", "fast_ace_fit_bytes_cpp", "fast_ace_fit_release_cpp",
           "fast_ace_discrete_deviance_cpp", "fast_ace_discrete_liks_cpp", "delta_entropy_cpp",
           "delta_mcmc_cpp", "heterogeneity_tree_map_cpp", "heterogeneity_plan_cpp",
           "heterogeneity_scan_cpp", "heterogeneity_k_signal_cpp",
           "heterogeneity_bootstrap_summary_cpp", "heterogeneity_bootstrap_bounds_cpp",
           "heterogeneity_delta_flags_cpp", "heterogeneity_calibrate_cpp",
           "heterogeneity_d_calibrate_cpp", "heterogeneity_nuisance_add_gamma_cpp",
           "heterogeneity_nuisance_prepare_cpp", "heterogeneity_nuisance_release_cpp",
           "heterogeneity_nuisance_mixture_cpp", "heterogeneity_nuisance_box_cpp",
           "heterogeneity_ard_boundary_cpp", "heterogeneity_count_simulate_cpp",
           "heterogeneity_count_loglik_cpp", "heterogeneity_delta_between_cpp",
           "fast_k_tree_permutation_cpp", "k_strategy_cpp", "fast_k_tree_batch_cpp",
           "heterogeneity_bm_k_cpp", "fast_lambda_tree_fixed_cpp",
           "fast_lambda_tree_optimize_cpp", "heterogeneity_lambda_calibrate_cpp",
           "group_na_masks_cpp", "compile_tree_cpp", "tree_core_validate_cpp", "me_loglik_cpp",
           "me_k_permutation_cpp", "me_lambda_fit_cpp", "kmult_tree_permutation_cpp"),
  arity = c(1, 5, 9, 2, 2, 3, 5, 5, 3, 6, 5, 6, 5, 2, 5, 3, 1, 2, 3, 5, 3, 2, 1, 2, 1, 1, 4,
            3, 5, 1, 1, 1, 6, 7, 2, 8, 4, 6, 7, 5, 3, 2, 2, 5, 6, 3, 6, 1, 1, 8, 4, 2, 2, 1, 9, 7, 3,
            3, 5, 9, 7, 1, 3, 3, 5, 7, 6, 6),
  stringsAsFactors = FALSE)

test_that("the registry holds known routines in table order with their arities", {
  registered <- getDLLRegisteredRoutines("tarnwick")$.Call
  names <- vapply(registered, function(r) r$name, "")
  arity <- unname(vapply(registered, function(r) r$numParameters, 1L))
  expect_true(all(startsWith(names, "_tarnwick_")))
  plain <- sub("^_tarnwick_", "", names)
  pos <- match(plain, routine_table$name)
  expect_false(anyNA(pos))
  expect_false(is.unsorted(pos, strictly = TRUE))
  expect_identical(arity, as.integer(routine_table$arity[pos]))
  # Every routine outside the clade heterogeneity subsystem is built here:
  # losing one of their rows from the registry must fail.
  built <- routine_table$name[!startsWith(routine_table$name, "heterogeneity_")]
  expect_identical(setdiff(built, plain), character(0))
})

test_that(".Call refuses a wrong arity and names that are not registered", {
  expect_error(.Call("_tarnwick_compile_tree_cpp", 1, PACKAGE = "tarnwick"),
               "Incorrect number of arguments (1), expecting 3", fixed = TRUE)
  expect_error(.Call("compile_tree_cpp", 1, 2, 3, PACKAGE = "tarnwick"), "not available")
  expect_error(.Call("R_init_tarnwick", PACKAGE = "tarnwick"), "not available")
})

test_that("errors reach R as catchable conditions with the exact text", {
  cond <- tryCatch(tw_call("compile_tree_cpp", matrix(1:4, 2), 1, 0L), error = identity)
  expect_s3_class(cond, "error")
  expect_identical(conditionMessage(cond), "n_tip must be a single positive integer.")
  # The session carries on normally after an error.
  expect_identical(tw_call("compile_tree_cpp", matrix(c(3L, 3L, 2L, 1L), 2), c(1, 1), 2L)$root, 3L)
})

test_that("arbitrary R objects in any argument give an error, never a crash", {
  good <- list(matrix(c(3L, 3L, 2L, 1L), 2), c(1, 1), 2L)
  junk <- list(NULL, list(1, "a"), c("a", "b"), NA, NA_real_, 1e300, -1e300, Inf,
               quote(x), function() 1, new.env(), as.raw(1:3), 1i,
               matrix(NA, 2, 2), matrix(1e300, 2, 2), factor(c("a", "b")), integer(0))
  for (pos in 1:3) {
    for (bad in junk) {
      args <- good
      args[pos] <- list(bad)
      res <- tryCatch(do.call(tw_call, c("compile_tree_cpp", args), quote = TRUE), error = function(e) e)
      v <- do.call(tw_call, c("tree_core_validate_cpp", args), quote = TRUE)
      if (inherits(res, "error")) {
        expect_false(v$valid)
        expect_identical(v$message, conditionMessage(res))
      } else {
        expect_true(v$valid)
      }
    }
  }
})

test_that("routines that draw nothing leave the seed alone", {
  set.seed(42)
  seed <- .Random.seed
  tw_call("tree_core_validate_cpp", matrix(c(3L, 3L, 2L, 1L), 2), c(1, 1), 2L)
  tw_call("compile_tree_cpp", matrix(c(3L, 3L, 2L, 1L), 2), c(1, 1), 2L)
  try(tw_call("compile_tree_cpp", NULL, NULL, NULL), silent = TRUE)
  expect_identical(.Random.seed, seed)
})

test_that("a warning turned into an error unwinds the call cleanly", {
  # Row 1 needs the entropy repair (a warning), row 2 is ordinary; the
  # endpoint jitter then draws from the generator.
  probs <- rbind(c(0.50000000026550861509, 0.4999999997344913294), c(0.2, 0.8))
  set.seed(5)
  expect_warning(first <- tw_call("delta_entropy_cpp", probs, 2L), "repaired", fixed = TRUE)
  seed_after_first <- .Random.seed
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(tw_call("delta_entropy_cpp", probs, 2L), "repaired entropy roundoff", fixed = TRUE)
  options(old)
  # The call unwound through the frame: its random-number scope was closed,
  # so the next call loads and writes back the generator state as usual.
  set.seed(5)
  expect_warning(again <- tw_call("delta_entropy_cpp", probs, 2L), "repaired", fixed = TRUE)
  expect_identical(again, first)
  expect_identical(.Random.seed, seed_after_first)
})
