# Valid calls of every registered routine, one entry per routine.
#
# Each entry maps the routine's implementation name to a function of the
# shared fixture environment `fx` that returns the call's arguments as a named
# list, in argument order, with the argument names of the routine's signature.
# The function is run afresh for every fuzz case, so workspaces and other
# consumable arguments are never shared between cases.
#
# The mutator (mutations.R) picks mutations by the value of each argument and,
# for a few argument names, by role: `edge` (edge matrices: cycles, huge and
# out-of-range node ids), `compiled_tree` (damaged compiled records) and
# `workspace` (foreign, restored and released handles). A routine added later
# joins the run with one more entry here; anything it needs that other
# entries do not (a new kind of handle, say) goes into `fuzz_fixture_env`.

fuzz_fixture_env <- function() {
  fx <- new.env()
  # A six-tip tree with edges in postorder pairs (the layout the D and Mk
  # routines take) and its compiled record.
  fx$tree <- ape::reorder.phylo(ape::read.tree(text = "((a:1,b:2):1,((c:1,d:1):0.5,(e:2,f:1):1):1);"),
                                "postorder")
  fx$edge <- fx$tree$edge
  storage.mode(fx$edge) <- "integer"
  fx$edge_length <- fx$tree$edge.length
  fx$n_tip <- 6L
  fx$record <- .Call("_tarnwick_compile_tree_cpp", fx$edge, fx$edge_length, fx$n_tip,
                     PACKAGE = "tarnwick")
  fx$C <- ape::vcv(fx$tree)
  fx$R <- chol(fx$C)
  fx$X <- cbind(t1 = c(0.1, 0.5, -0.3, 0.9, 1.2, -0.7), t2 = c(1, 2, 3, 2, 1, 0))
  rownames(fx$X) <- fx$tree$tip.label
  fx$binary <- c(1, 0, 1, 1, 0, 0)
  fx$states <- cbind(fx$binary, c(0, 1, 1, 0, 1, 0))
  fx$perms <- matrix(c(2:6, 1L, 6:1, c(3L, 1L, 2L, 6L, 5L, 4L)), 3, byrow = TRUE)
  fx$tip_state <- c(1L, 2L, 1L, 1L, 2L, 2L)
  fx$rate_index <- matrix(c(0L, 1L, 1L, 0L), 2)
  d <- diag(fx$C)
  eig <- eigen(fx$C / sqrt(outer(d, d)), symmetric = TRUE)
  w <- 1 / sqrt(d)
  fx$sp <- list(e = eig$values, V = eig$vectors, w = w, ldd = sum(log(d)),
                s = drop(crossprod(eig$vectors, w)), t = crossprod(eig$vectors, w * fx$X))
  fx$probs <- matrix(c(0.9, 0.2, 0.5, 0.7, 0.1, 0.8, 0.5, 0.3), 4)
  set.seed(1)
  fx$chain_a <- matrix(rexp(40), 20)
  fx$chain_b <- matrix(rexp(40), 20)
  s <- c("alpha", "beta", "Delta")
  fx$diagnostics <- as.list(c(
    ESS_alpha = 500, ESS_beta = 500, split_Rhat_alpha = 1, split_Rhat_beta = 1, MCSE_Delta = 0.01,
    ESS_Delta = 500, split_Rhat_Delta = 1, setNames(rep(1.001, 3), paste0("rank_Rhat_", s)),
    setNames(rep(400, 6), c(paste0("ESS_bulk_", s), paste0("ESS_tail_", s)))))
  fx$present <- matrix(c(1L, 1L, 0L, 1L, 1L, 1L, 0L, 1L, 1L, 1L, 1L, 1L), 6)
  # A fresh ACE fit workspace for every call that takes one.
  fx$ace_ws <- function() {
    .Call("_tarnwick_fast_ace_fit_prepare_cpp", fx$edge, fx$edge_length, fx$tip_state,
          fx$rate_index, 1L, PACKAGE = "tarnwick")
  }
  # The heterogeneity routines: a crown plan of the tree, tip data in the
  # plan's order, per-crown caches, and the two bounds workspaces (common Mk
  # proposal, nuisance bank of four columns).
  fx$plan <- .Call("_tarnwick_heterogeneity_plan_cpp", fx$record, fx$tree$tip.label, NULL, 3L,
                   6L, Inf, PACKAGE = "tarnwick")
  fx$bank <- cbind(fx$tip_state, c(1L, 1L, 2L, 2L, 1L, 2L), c(2L, 1L, 2L, 1L, 2L, 1L), 1L)
  fx$proposal <- cbind(rep(-3, 4), rep(-2, 4))
  fx$tail <- c(TRUE, FALSE, TRUE, FALSE)
  fx$mk_ws <- function() {
    .Call("_tarnwick_heterogeneity_mk_prepare_cpp", fx$record, fx$rate_index, c(0.4, 0.9),
          PACKAGE = "tarnwick")
  }
  fx$nuisance_ws <- function() {
    .Call("_tarnwick_heterogeneity_nuisance_prepare_cpp", fx$record, fx$bank, fx$rate_index,
          fx$proposal, fx$tail, TRUE, PACKAGE = "tarnwick")
  }
  # Each kind of workspace with its constructor and release, for the handle
  # mutations (keyed by class; unclassed handles are ACE fits).
  fx$workspaces <- list(
    ace = list(make = fx$ace_ws, release = function(w) {
      .Call("_tarnwick_fast_ace_fit_release_cpp", w, PACKAGE = "tarnwick")
    }),
    tarnwick_mk_workspace = list(make = fx$mk_ws, release = function(w) {
      .Call("_tarnwick_heterogeneity_mk_release_cpp", w, PACKAGE = "tarnwick")
    }),
    tarnwick_nuisance_workspace = list(make = fx$nuisance_ws, release = function(w) {
      .Call("_tarnwick_heterogeneity_nuisance_release_cpp", w, PACKAGE = "tarnwick")
    }))
  fx
}

fuzz_routines <- list(
  canonical_order_bytes_cpp = function(fx) list(x = list(as.raw(1:2), as.raw(1), raw(0))),
  canonical_tree_graph_cpp = function(fx) {
    list(edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip, Nnode = 5L, tip_order = 6:1)
  },
  phylo_d_stream_cpp = function(fx) {
    list(observed = fx$binary, edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip,
         nsim = 20L, prop_state1 = 0.5, chunk_size = 32L, return_sims = TRUE, n_threads = 1L)
  },
  delta_warning_reason_cpp = function(fx) list(delta = 2.5, diagnostics = fx$diagnostics),
  delta_diagnostics_cpp = function(fx) list(alpha_chain = fx$chain_a, beta_chain = fx$chain_b),
  fast_k_chol_batch_cpp = function(fx) list(X = fx$X, cholC = fx$R, trace_C = sum(diag(fx$C))),
  fast_k_chol_permutation_cpp = function(fx) {
    list(X = fx$X, cholC = fx$R, trace_C = sum(diag(fx$C)), permutations = fx$perms, n_threads = 1L)
  },
  fast_k_chol_permutation_p_cpp = function(fx) {
    list(X = fx$X, cholC = fx$R, trace_C = sum(diag(fx$C)), permutations = fx$perms, n_threads = 1L)
  },
  lambda_loglik_cpp = function(fx) list(lambda = 0.5, C = fx$C, y = fx$X[, 1]),
  lambda_loglik_spectral_cpp = function(fx) {
    list(lambda = 0.5, evalues = fx$sp$e, evectors = fx$sp$V, inv_sqrt_diag = fx$sp$w,
         log_det_diag = fx$sp$ldd, y = fx$X[, 1])
  },
  lambda_loglik_spectral_projected_cpp = function(fx) {
    list(lambda = 0.5, evalues = fx$sp$e, proj_ones = fx$sp$s, proj_y = fx$sp$t[, 1],
         log_det_diag = fx$sp$ldd)
  },
  lambda_loglik_spectral_projected_batch_cpp = function(fx) {
    list(lambdas = c(0, 0.5, 1), evalues = fx$sp$e, proj_ones = fx$sp$s, proj_Y = fx$sp$t,
         log_det_diag = fx$sp$ldd, n_threads = 1L)
  },
  phylo_d_sums_cpp = function(fx) {
    list(states = fx$states, edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip,
         n_threads = 1L)
  },
  brownian_threshold_cpp = function(fx) list(values = fx$X, prop_state1 = 0.5),
  brownian_tree_threshold_cpp = function(fx) {
    list(edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip, nsim = 4L, prop_state1 = 0.5)
  },
  fast_ace_fit_prepare_cpp = function(fx) {
    list(edge = fx$edge, edge_length = fx$edge_length, tip_state = fx$tip_state,
         rate_index = fx$rate_index, n_threads = 1L)
  },
  fast_ace_fit_deviance_cpp = function(fx) list(workspace = fx$ace_ws(), par = 0.4, stiffness_check = FALSE),
  fast_ace_er_deviance_cpp = function(fx) list(workspace = fx$ace_ws(), rate = 0.4),
  fast_ace_er_reference_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_fit_update_cpp = function(fx) list(workspace = fx$ace_ws(), tip_state = rev(fx$tip_state)),
  fast_ace_fit_recoveries_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_fit_stability_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_fit_liks_cpp = function(fx) {
    list(workspace = fx$ace_ws(), par = 0.4, conditional_only = FALSE, stiffness_check = FALSE)
  },
  fast_ace_fit_gradient_cpp = function(fx) {
    list(workspace = fx$ace_ws(), par = 0.4, root_weights = rep(1, nrow(fx$rate_index)))
  },
  fast_ace_fit_root_cpp = function(fx) {
    list(workspace = fx$ace_ws(), par = 0.4, root_prior = 2L,
         root_weights = rep(1, nrow(fx$rate_index)), marginal = TRUE)
  },
  fast_ace_fit_rate_scale_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_fit_bytes_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_fit_release_cpp = function(fx) list(workspace = fx$ace_ws()),
  fast_ace_discrete_deviance_cpp = function(fx) {
    list(edge = fx$edge, edge_length = fx$edge_length, tip_state = fx$tip_state,
         rate_index = fx$rate_index, par = 0.4, tip_projection = TRUE)
  },
  fast_ace_discrete_liks_cpp = function(fx) {
    list(edge = fx$edge, edge_length = fx$edge_length, tip_state = fx$tip_state,
         rate_index = fx$rate_index, par = 0.4, conditional_only = FALSE, tip_projection = TRUE)
  },
  delta_entropy_cpp = function(fx) list(probs = fx$probs, entropy_type = 2L),
  delta_mcmc_cpp = function(fx) {
    list(probs = fx$probs, lambda0 = 0.1, proposal_sd = 0.5, sim = 30L, thin = 1L, burn = 5L,
         entropy_type = 2L, keep_chains = TRUE)
  },
  fast_k_tree_permutation_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, nsim = 3L, permutations = fx$perms, trait_chunk = 1L,
         return_sim = TRUE, include_observed = TRUE, n_threads = 1L, simulation_chunk = 4L)
  },
  k_strategy_cpp = function(fx) {
    list(n_tip = 100L, n_traits = 2L, nsim = 1000L, budget_mb = 64, trait_chunk = 0L, n_total = 0L,
         n_threads = 1L)
  },
  fast_k_tree_batch_cpp = function(fx) list(compiled_tree = fx$record, X = fx$X, trait_chunk = 1L),
  fast_lambda_tree_fixed_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, lambda = c(0, 0.5, 1), trait_chunk = 1L, n_threads = 1L)
  },
  fast_lambda_tree_optimize_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, max_lambda = 1, lr_test = TRUE, profile = TRUE,
         profile_points = 5L, trait_chunk = 1L, n_threads = 1L, tol = 1e-6)
  },
  group_na_masks_cpp = function(fx) list(present = fx$present),
  compile_tree_cpp = function(fx) list(edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip),
  tree_core_validate_cpp = function(fx) list(edge = fx$edge, edge_length = fx$edge_length, n_tip = fx$n_tip),
  heterogeneity_mk_prepare_cpp = function(fx) {
    list(tree = fx$record, rate_index = fx$rate_index, rates = c(0.4, 0.9))
  },
  heterogeneity_mk_release_cpp = function(fx) list(workspace = fx$mk_ws()),
  heterogeneity_mk_simulate_cpp = function(fx) list(workspace = fx$mk_ws(), n_sim = 3L),
  heterogeneity_mk_loglik_bounds_cpp = function(fx) {
    list(workspace = fx$mk_ws(), tree = fx$record, patterns = fx$bank)
  },
  heterogeneity_tree_map_cpp = function(fx) {
    list(tree = fx$record, nodes = fx$plan$nodes, clade_tips = unlist(fx$plan$tips),
         clade_offsets = c(0L, cumsum(fx$plan$n_tip)))
  },
  heterogeneity_plan_cpp = function(fx) {
    list(tree = fx$record, tip_labels = fx$tree$tip.label, nodes = NULL, min_tips = 3L,
         max_tips = 6L, max_total_tips = Inf)
  },
  heterogeneity_scan_cpp = function(fx) {
    list(plan = fx$plan, data = unname(fx$X), method = "K", min_obs = 3L, keep_cores = TRUE,
         delta_control = NULL, signal_test = TRUE)
  },
  heterogeneity_k_signal_cpp = function(fx) {
    list(cores = list(list(fx$record, fx$record)), data = list(list(fx$X[, 1], fx$X[, 2])),
         eligible = c(TRUE, TRUE), nsim = 4L, simulation_chunk = 2L)
  },
  heterogeneity_bootstrap_summary_cpp = function(fx) {
    list(null_values = c(0.1, 0.4, NaN, 0.3, 0.9), observed = 0.35, return_null = TRUE)
  },
  heterogeneity_bootstrap_bounds_cpp = function(fx) {
    list(null_values = c(0.1, 0.4, NaN, 0.3, 0.9), observed = 0.35)
  },
  heterogeneity_delta_flags_cpp = function(fx) {
    list(fit = list(estimate = 0.8, details = list(optimizer_retry = TRUE)),
         clade_fits = list(list(estimate = 1.2, details = list(optimizer_recovered = TRUE))))
  },
  heterogeneity_calibrate_cpp = function(fx) {
    list(trees = list(fx$record, fx$record), observed = 0.1, nsim = 4L, bm_block = 2L,
         return_null = TRUE)
  },
  heterogeneity_d_calibrate_cpp = function(fx) {
    list(crowns = list(fx$record, fx$record), data = list(fx$binary, fx$states[, 2]), nsim = 4L,
         n_null = 3L, count_conditioned = TRUE, return_null = TRUE)
  },
  heterogeneity_nuisance_add_gamma_cpp = function(fx) list(lower = 0.2, upper = 0.3, gamma = 0.05),
  heterogeneity_nuisance_prepare_cpp = function(fx) {
    list(tree = fx$record, bank = fx$bank, rate_index = fx$rate_index, proposal = fx$proposal,
         tail = fx$tail, equal_rates = TRUE)
  },
  heterogeneity_nuisance_release_cpp = function(fx) list(workspace = fx$nuisance_ws()),
  heterogeneity_nuisance_mixture_cpp = function(fx) {
    list(components = list(fx$proposal, fx$proposal + 0.5, matrix(-Inf, 4, 2)))
  },
  heterogeneity_nuisance_box_cpp = function(fx) {
    list(workspace = fx$nuisance_ws(), rate_lower = 0.3, rate_upper = 0.5, gamma = 0,
         return_log_likelihood = TRUE, boundary_power = 12L, sharpen = TRUE, correlation = 0L)
  },
  heterogeneity_ard_boundary_cpp = function(fx) {
    list(rate_lower = matrix(c(0, 0.1, 0.2, 0.3, 0, 0.1, 0.2, 0.1, 0), 3),
         rate_upper = matrix(c(0, 0.5, 0.4, 0.6, 0, 0.3, 0.5, Inf, 0), 3), t = 0.7, power = 8L)
  },
  heterogeneity_count_simulate_cpp = function(fx) {
    list(n_states = 3L, mask = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE))
  },
  heterogeneity_count_loglik_cpp = function(fx) list(bank = fx$bank, n_states = 2L),
  heterogeneity_delta_between_cpp = function(fx) list(estimates = c(0.8, 1.2, 2.5)),
  heterogeneity_bm_k_cpp = function(fx) list(compiled_tree = fx$record, nsim = 4L, bm_block = 2L),
  heterogeneity_lambda_calibrate_cpp = function(fx) {
    list(crowns = list(fx$record, fx$record), data = list(fx$X[, 1], fx$X[, 2]), observed = 0.2,
         nsim = 3L, return_null = TRUE, reml = FALSE, reference_lambda = NA_real_)
  },
  me_loglik_cpp = function(fx) {
    list(compiled_tree = fx$record, x = fx$X[, 1], se = c(0.1, 0, 0.2, 0.1, 0.3, 0.05),
         lambda = 0.7, sigma2 = 0.5)
  },
  me_k_permutation_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, SE = fx$X * 0 + 0.1, nsim = 3L,
         include_observed = TRUE, keep_sims = TRUE, n_threads = 1L)
  },
  me_lambda_fit_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, SE = fx$X * 0 + 0.1, profile_points = 5L,
         n_threads = 1L, tol = 1e-6)
  },
  kmult_tree_permutation_cpp = function(fx) {
    list(compiled_tree = fx$record, X = fx$X, nsim = 3L, include_observed = TRUE, n_threads = 1L,
         budget_mb = 16)
  }
)
