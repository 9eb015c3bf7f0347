# Hostile arguments: every one must end in an R error that names what was
# wrong, never in a crash, a runaway allocation, evaluated code or the
# runtime's own text. tests/fuzz/ explores these inputs at large; the cases
# here pin the faults it found.

hardening_tree <- function() {
  tree <- ape::reorder.phylo(ape::read.tree(text = "((a:1,b:2):1,((c:1,d:1):0.5,(e:2,f:1):1):1);"),
                             "postorder")
  storage.mode(tree$edge) <- "integer"
  tree
}

ace_handle <- function(tree = hardening_tree()) {
  tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, c(1L, 2L, 1L, 1L, 2L, 2L),
          matrix(c(0L, 1L, 1L, 0L), 2), 1L)
}

test_that("ACE workspace routines refuse external pointers that are not ACE workspaces", {
  foreign <- list(
    routine_address = getNativeSymbolInfo("_tarnwick_compile_tree_cpp", "tarnwick")$address,
    other_address = getNativeSymbolInfo("_tarnwick_fast_ace_fit_release_cpp", "tarnwick")$address)
  calls <- list(
    fast_ace_fit_deviance_cpp = list(0.4, FALSE), fast_ace_er_deviance_cpp = list(0.4),
    fast_ace_er_reference_cpp = list(), fast_ace_fit_update_cpp = list(c(1L, 2L, 1L, 1L, 2L, 2L)),
    fast_ace_fit_recoveries_cpp = list(), fast_ace_fit_stability_cpp = list(),
    fast_ace_fit_liks_cpp = list(0.4, FALSE, FALSE), fast_ace_fit_rate_scale_cpp = list(),
    fast_ace_fit_bytes_cpp = list(), fast_ace_fit_release_cpp = list())
  for (routine in names(calls)) {
    for (kind in names(foreign)) {
      expect_error(do.call(tw_call, c(list(routine, foreign[[kind]]), calls[[routine]])),
                   "workspace is not an ACE fit workspace.", fixed = TRUE, info = paste(routine, kind))
    }
  }
  # The refused pointer was neither read nor freed: the routine behind it
  # still runs.
  tree <- hardening_tree()
  expect_identical(tw_call("compile_tree_cpp", tree$edge, tree$edge.length, 6L)$n_tip, 6L)
})

test_that("a restored ACE handle reads as released, and non-pointers name the argument", {
  restored <- unserialize(serialize(ace_handle(), NULL))
  expect_identical(tw_call("fast_ace_fit_bytes_cpp", restored), 0)
  expect_error(tw_call("fast_ace_fit_deviance_cpp", restored, 0.4, FALSE),
               "ACE fit workspace has been released.", fixed = TRUE)
  expect_null(tw_call("fast_ace_fit_release_cpp", restored))
  expect_error(tw_call("fast_ace_fit_bytes_cpp", list(1)),
               "workspace: Expecting an external pointer: [type=list].", fixed = TRUE)
})

test_that("conversion errors name the argument, and NA flags and counts are refused", {
  tree <- hardening_tree()
  C <- ape::vcv(tree)
  X <- cbind(c(0.1, 0.5, -0.3, 0.9, 1.2, -0.7))
  ws <- ace_handle(tree)
  crown <- tw_compile(tree)
  binary <- c(1, 0, 1, 1, 0, 0)
  fit <- list(estimate = 0.8, details = list())
  cases <- list(
    list("lambda_loglik_cpp", list(c(0.1, 0.2), C, X[, 1]), "lambda: Expecting a single value: [extent=2]."),
    list("lambda_loglik_cpp", list(0.5, as.vector(C), X[, 1]), "C must be a matrix."),
    list("fast_k_chol_batch_cpp", list(matrix("a", 6, 1), chol(C), 6), "X: Not compatible with requested type: [type=character; target=double]."),
    list("fast_k_chol_batch_cpp", list(X, chol(C), NULL), "trace_C: Expecting a single value: [extent=0]."),
    list("fast_ace_fit_deviance_cpp", list(ws, 0.4, NA), "stiffness_check must not be NA."),
    list("fast_ace_fit_liks_cpp", list(ws, 0.4, NA_real_, FALSE), "conditional_only must not be NA."),
    list("k_strategy_cpp", list(NA_integer_, 1L, 10L, 64, 0L, 0L, 1L), "n_tip must not be NA."),
    list("k_strategy_cpp", list(100L, NA_real_, 10L, 64, 0L, 0L, 1L), "n_traits must not be NA."),
    list("k_strategy_cpp", list(100L, 1L, 2^31, 64, 0L, 0L, 1L), "nsim is outside the integer range."),
    list("k_strategy_cpp", list(100L, 1L, 10L, 64, 0L, 0L, seq_len(2^31)),
         "n_threads: Expecting a single value: [extent=2147483648]."),
    list("fast_k_tree_batch_cpp", list(tw_compile(tree), X, NA), "trait_chunk must not be NA."),
    list("fast_k_tree_permutation_cpp", list(tw_compile(tree), X, 2L, 1:6, 1L, FALSE, TRUE, 1L, 1L),
         "permutations must be a matrix."),
    list("canonical_order_bytes_cpp", list(list(as.raw(1), "a")),
         "x[[2]]: Not compatible with requested type: [type=character; target=raw]."),
    list("delta_warning_reason_cpp", list(1, list(ESS_beta = 1)),
         "diagnostics: Index out of bounds: [index='ESS_alpha']."),
    list("delta_warning_reason_cpp", list(1, list(ESS_alpha = numeric(0))),
         "diagnostics$ESS_alpha: Expecting a single value: [extent=0]."),
    # Delta fits and crown records are read by name: the lookup and
    # conversion errors say which fit or crown, and which field.
    list("heterogeneity_delta_flags_cpp", list(list(), list()), "fit: Object was created without names."),
    list("heterogeneity_delta_flags_cpp", list(data.frame(estimate = 1), list()),
         "fit: Index out of bounds: [index='details']."),
    list("heterogeneity_delta_flags_cpp", list(fit, list(fit, 1)),
         "clade_fits[[2]]: Object was created without names."),
    list("heterogeneity_delta_flags_cpp", list(fit, list(list(estimate = 1:2, details = list()))),
         "clade_fits[[1]]$estimate: Expecting a single value: [extent=2]."),
    list("heterogeneity_d_calibrate_cpp", list(list(NA, crown), list(binary, binary), 4L, 2L, FALSE, TRUE),
         "crowns[[1]]: Object was created without names."),
    list("heterogeneity_d_calibrate_cpp",
         list(list(crown, replace(crown, "parent", list("a"))), list(binary, binary), 4L, 2L, FALSE, TRUE),
         "crowns[[2]]$parent: Not compatible with requested type: [type=character; target=integer]."),
    list("heterogeneity_lambda_calibrate_cpp", list(list(crown, crown), list(X[, 1], "a"), 0.2, 3L, TRUE,
                                                    FALSE, NA_real_),
         "data[[2]]: Not compatible with requested type: [type=character; target=double]."))
  for (case in cases) {
    expect_error(do.call(tw_call, c(list(case[[1]]), case[[2]])), case[[3]], fixed = TRUE,
                 info = case[[3]])
  }
})

test_that("language objects where a list is expected are refused without being evaluated", {
  evaluated <- FALSE
  side_effect <- function() evaluated <<- TRUE
  tree <- hardening_tree()
  X <- cbind(c(0.1, 0.5, -0.3, 0.9, 1.2, -0.7))
  # A call that holds its function runs wherever it is evaluated.
  hostile <- list(as.call(list(side_effect)), quote(list(1)))
  for (h in hostile) {
    expect_error(tw_call("canonical_order_bytes_cpp", h), "x must be a list.", fixed = TRUE)
    expect_error(tw_call("delta_warning_reason_cpp", 1, h), "diagnostics must be a list.", fixed = TRUE)
    expect_error(tw_call("fast_k_tree_batch_cpp", h, X, 1L), "compiled_tree must be a list.", fixed = TRUE)
    expect_error(tw_call("canonical_order_bytes_cpp", list(as.raw(1), h)),
                 "x[[2]]: Not compatible with requested type: [type=language; target=raw].", fixed = TRUE)
    # Elements that go through as.list are converted, not run.
    crown <- tw_compile(tree)
    expect_error(tw_call("heterogeneity_delta_flags_cpp", list(estimate = 1, details = list()), list(h)),
                 "clade_fits[[1]]: Object was created without names.", fixed = TRUE)
    expect_identical(sum(tw_call("heterogeneity_delta_flags_cpp", list(estimate = 1, details = h), list())), 0L)
    expect_error(tw_call("heterogeneity_d_calibrate_cpp", list(h, crown), list(1:0, 1:0), 4L, 2L, FALSE, TRUE),
                 "crowns[[1]]: Object was created without names.", fixed = TRUE)
    expect_error(tw_call("heterogeneity_lambda_calibrate_cpp", list(h, crown), list(X[, 1], X[, 1]), 0.2, 3L,
                         TRUE, FALSE, NA_real_),
                 "compiled_tree must contain n_tip and n_total.", fixed = TRUE)
  }
  expect_false(evaluated)
})

test_that("node ids and counts are checked against the input before anything is sized by them", {
  tree <- hardening_tree()
  big <- .Machine$integer.max
  four <- matrix(c(7L, 7L, big, big, 1L, 2L, 3L, 7L), 4)
  huge_id <- tree$edge
  huge_id[1, 1] <- big
  states <- cbind(c(1, 0, 1, 1, 0, 0))
  out_of_range <- "edge contains node numbers outside the expected range."
  cases <- list(
    list("brownian_tree_threshold_cpp", list(four, rep(1, 4), 3L, 2L, 0.5), out_of_range),
    list("brownian_tree_threshold_cpp", list(huge_id, tree$edge.length, 6L, 2L, 0.5), out_of_range),
    list("brownian_tree_threshold_cpp", list(tree$edge, tree$edge.length, big, 2L, 0.5),
         "n_tip exceeds the number of tips the edge matrix can hold."),
    list("phylo_d_sums_cpp", list(states, huge_id, tree$edge.length, 6L, 1L), out_of_range),
    list("phylo_d_stream_cpp", list(states[, 1], huge_id, tree$edge.length, 6L, 10L, 0.5, 32L, FALSE, 1L),
         out_of_range))
  for (case in cases) {
    expect_error(do.call(tw_call, c(list(case[[1]]), case[[2]])), case[[3]], fixed = TRUE,
                 info = paste(case[[1]], case[[3]]))
  }
})

test_that("an allocation that cannot be met names the request", {
  # AddressSanitizer aborts on a failed allocation instead of throwing.
  skip_if(nzchar(Sys.getenv("TARNWICK_SANITIZE")), "allocation failures abort under AddressSanitizer")
  tree <- hardening_tree()
  expect_error(tw_call("brownian_tree_threshold_cpp", tree$edge, tree$edge.length, 6L, .Machine$integer.max, 0.5),
               "cannot allocate the n_tip x nsim threshold states (12884901882 values); the request is too large.",
               fixed = TRUE)
})

test_that("Mk models need two states, and a short tip_state is reported as such", {
  tree <- hardening_tree()
  x <- c(1L, 2L, 1L, 1L, 2L, 2L)
  er <- matrix(c(0L, 1L, 1L, 0L), 2)
  too_few <- "rate_index must describe a model with at least two states."
  cases <- list(
    list("fast_ace_discrete_deviance_cpp", list(tree$edge, tree$edge.length, x, matrix(0L, 0, 0), 0.4, TRUE), too_few),
    list("fast_ace_discrete_deviance_cpp", list(tree$edge, tree$edge.length, rep(1L, 6), matrix(0L, 1, 1), 0.4, TRUE), too_few),
    list("fast_ace_discrete_liks_cpp", list(tree$edge, tree$edge.length, x, matrix(0L, 0, 0), 0.4, FALSE, TRUE), too_few),
    list("fast_ace_fit_deviance_cpp",
         list(tw_call("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, rep(1L, 6), matrix(0L, 1, 1), 1L),
              0.4, FALSE), too_few),
    list("fast_ace_discrete_deviance_cpp", list(tree$edge, tree$edge.length, x[-1], er, 0.4, TRUE),
         "tip_state must have one value per tip."))
  for (case in cases) {
    expect_error(do.call(tw_call, c(list(case[[1]]), case[[2]])), case[[3]], fixed = TRUE,
                 info = paste(case[[1]], case[[3]]))
  }
})

test_that("the dense K kernels take a trait matrix without columns", {
  tree <- hardening_tree()
  C <- ape::vcv(tree)
  none <- matrix(0, 6, 0)
  expect_length(tw_call("fast_k_chol_batch_cpp", none, chol(C), sum(diag(C))), 0)
  perms <- matrix(c(2:6, 1L, 6:1), 2, byrow = TRUE)
  out <- tw_call("fast_k_chol_permutation_cpp", none, chol(C), sum(diag(C)), perms, 1L)
  expect_length(out$K, 0)
})
