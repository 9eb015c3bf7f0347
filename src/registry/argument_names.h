// Argument names of the registered routines, as their signatures spell them,
// for conversion messages ("n_threads must not be NA."). A routine without an
// entry here has its arguments named by position ("argument 3").
#ifndef TARNWICK_REGISTRY_ARGUMENT_NAMES_H
#define TARNWICK_REGISTRY_ARGUMENT_NAMES_H

#include "ace/routines.h"
#include "boundary/frame.h"
#include "bounds/box_routines.h"
#include "bounds/routines.h"
#include "d/routines.h"
#include "delta/routines.h"
#include "heterogeneity/bootstrap_routines.h"
#include "heterogeneity/d_lambda_routines.h"
#include "heterogeneity/delta_flags_routines.h"
#include "heterogeneity/k_heterogeneity_routines.h"
#include "heterogeneity/routines.h"
#include "k/routines.h"
#include "kmult/routines.h"
#include "lambda/routines.h"
#include "me/routines.h"
#include "tree/routines.h"
#include "tree/utils_routines.h"

namespace tarnwick::frame {

// Expands to an explicit specialization of the variable template argument_names for one routine,
// so it has to sit inside tarnwick::frame, where that template lives; the use site supplies the
// closing semicolon. Because each specialization is inline constexpr, every translation unit that
// includes this header can hold it without a clash at link time, and the names are available as a
// compile-time string.
#define TARNWICK_ARGUMENTS(routine, names) \
    template <>                            \
    inline constexpr const char* argument_names<routine> = names

// Each entry is one comma-separated string with the names in signature order, so the k-th name
// labels the k-th argument: the second argument of canonical_tree_graph_cpp is reported as
// edge_length. The entries are independent specializations, so their order here need not follow
// the fixed order of the registration table.
TARNWICK_ARGUMENTS(canonical_order_bytes_cpp, "x");
TARNWICK_ARGUMENTS(canonical_tree_graph_cpp, "edge, edge_length, n_tip, Nnode, tip_order");
// The names should match the registered arity in count: phylo_d_stream_cpp lists nine names and is
// registered with nine arguments, so a message about its ninth argument names n_threads.
TARNWICK_ARGUMENTS(phylo_d_stream_cpp, "observed, edge, edge_length, n_tip, nsim, prop_state1, chunk_size, return_sims, n_threads");
TARNWICK_ARGUMENTS(delta_warning_reason_cpp, "delta, diagnostics");
TARNWICK_ARGUMENTS(delta_diagnostics_cpp, "alpha_chain, beta_chain");
TARNWICK_ARGUMENTS(fast_k_chol_batch_cpp, "X, cholC, trace_C");
// Routines with similar names keep separate entries even when their lists are identical: this one
// and fast_k_chol_permutation_p_cpp both list X, cholC, trace_C, permutations, n_threads, and each
// is looked up through its own routine.
TARNWICK_ARGUMENTS(fast_k_chol_permutation_cpp, "X, cholC, trace_C, permutations, n_threads");
TARNWICK_ARGUMENTS(fast_k_chol_permutation_p_cpp, "X, cholC, trace_C, permutations, n_threads");
TARNWICK_ARGUMENTS(lambda_loglik_cpp, "lambda, C, y");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_cpp, "lambda, evalues, evectors, inv_sqrt_diag, log_det_diag, y");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_projected_cpp, "lambda, evalues, proj_ones, proj_y, log_det_diag");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_projected_batch_cpp, "lambdas, evalues, proj_ones, proj_Y, log_det_diag, n_threads");
TARNWICK_ARGUMENTS(phylo_d_sums_cpp, "states, edge, edge_length, n_tip, n_threads");
TARNWICK_ARGUMENTS(brownian_threshold_cpp, "values, prop_state1");
TARNWICK_ARGUMENTS(brownian_tree_threshold_cpp, "edge, edge_length, n_tip, nsim, prop_state1");
TARNWICK_ARGUMENTS(fast_ace_fit_prepare_cpp, "edge, edge_length, tip_state, rate_index, n_threads");
TARNWICK_ARGUMENTS(fast_ace_fit_deviance_cpp, "workspace, par, stiffness_check");
TARNWICK_ARGUMENTS(fast_ace_er_deviance_cpp, "workspace, rate");
TARNWICK_ARGUMENTS(fast_ace_er_reference_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_update_cpp, "workspace, tip_state");
TARNWICK_ARGUMENTS(fast_ace_fit_recoveries_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_stability_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_liks_cpp, "workspace, par, conditional_only, stiffness_check");
TARNWICK_ARGUMENTS(fast_ace_fit_gradient_cpp, "workspace, par, root_weights");
TARNWICK_ARGUMENTS(fast_ace_fit_root_cpp, "workspace, par, root_prior, root_weights, marginal");
TARNWICK_ARGUMENTS(fast_ace_fit_rate_scale_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_bytes_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_release_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_discrete_deviance_cpp, "edge, edge_length, tip_state, rate_index, par, tip_projection");
TARNWICK_ARGUMENTS(fast_ace_discrete_liks_cpp, "edge, edge_length, tip_state, rate_index, par, conditional_only, tip_projection");
TARNWICK_ARGUMENTS(delta_entropy_cpp, "probs, entropy_type");
TARNWICK_ARGUMENTS(delta_mcmc_cpp, "probs, lambda0, proposal_sd, sim, thin, burn, entropy_type, keep_chains");
TARNWICK_ARGUMENTS(fast_k_tree_permutation_cpp, "compiled_tree, X, nsim, permutations, trait_chunk, return_sim, include_observed, n_threads, simulation_chunk");
TARNWICK_ARGUMENTS(k_strategy_cpp, "n_tip, n_traits, nsim, budget_mb, trait_chunk, n_total, n_threads");
TARNWICK_ARGUMENTS(fast_k_tree_batch_cpp, "compiled_tree, X, trait_chunk");
TARNWICK_ARGUMENTS(kmult_tree_permutation_cpp, "compiled_tree, X, nsim, include_observed, n_threads, budget_mb");
TARNWICK_ARGUMENTS(fast_lambda_tree_fixed_cpp, "compiled_tree, X, lambda, trait_chunk, n_threads");
TARNWICK_ARGUMENTS(fast_lambda_tree_optimize_cpp, "compiled_tree, X, max_lambda, lr_test, profile, profile_points, trait_chunk, n_threads, tol");
TARNWICK_ARGUMENTS(group_na_masks_cpp, "present");
TARNWICK_ARGUMENTS(compile_tree_cpp, "edge, edge_length, n_tip");
TARNWICK_ARGUMENTS(tree_core_validate_cpp, "edge, edge_length, n_tip");
// Messages use these names exactly as written here, case included, so the measurement-error
// routines report se for a single trait and SE for the matrix form, as their signatures spell
// them.
TARNWICK_ARGUMENTS(me_loglik_cpp, "compiled_tree, x, se, lambda, sigma2");
TARNWICK_ARGUMENTS(me_k_permutation_cpp, "compiled_tree, X, SE, nsim, include_observed, keep_sims, n_threads");
TARNWICK_ARGUMENTS(me_lambda_fit_cpp, "compiled_tree, X, SE, profile_points, n_threads, tol");
TARNWICK_ARGUMENTS(heterogeneity_mk_prepare_cpp, "tree, rate_index, rates");
TARNWICK_ARGUMENTS(heterogeneity_mk_release_cpp, "workspace");
TARNWICK_ARGUMENTS(heterogeneity_mk_simulate_cpp, "workspace, n_sim");
TARNWICK_ARGUMENTS(heterogeneity_mk_loglik_bounds_cpp, "workspace, tree, patterns");
TARNWICK_ARGUMENTS(heterogeneity_tree_map_cpp, "tree, nodes, clade_tips, clade_offsets");
TARNWICK_ARGUMENTS(heterogeneity_plan_cpp, "tree, tip_labels, nodes, min_tips, max_tips, max_total_tips");
TARNWICK_ARGUMENTS(heterogeneity_scan_cpp, "plan, data, method, min_obs, keep_cores, delta_control, signal_test");
TARNWICK_ARGUMENTS(heterogeneity_k_signal_cpp, "cores, data, eligible, nsim, simulation_chunk");
TARNWICK_ARGUMENTS(heterogeneity_bootstrap_summary_cpp, "null_values, observed, return_null");
TARNWICK_ARGUMENTS(heterogeneity_bootstrap_bounds_cpp, "null_values, observed");
TARNWICK_ARGUMENTS(heterogeneity_delta_flags_cpp, "fit, clade_fits");
TARNWICK_ARGUMENTS(heterogeneity_calibrate_cpp, "trees, observed, nsim, bm_block, return_null");
TARNWICK_ARGUMENTS(heterogeneity_d_calibrate_cpp, "crowns, data, nsim, n_null, count_conditioned, return_null");
TARNWICK_ARGUMENTS(heterogeneity_nuisance_add_gamma_cpp, "lower, upper, gamma");
TARNWICK_ARGUMENTS(heterogeneity_nuisance_prepare_cpp, "tree, bank, rate_index, proposal, tail, equal_rates");
TARNWICK_ARGUMENTS(heterogeneity_nuisance_release_cpp, "workspace");
TARNWICK_ARGUMENTS(heterogeneity_nuisance_mixture_cpp, "components");
// Adjacent string literals are joined at compile time without any separator, so this is still one
// string of eight names, matching the registered arity of 8; the comma and space before
// correlation must stay inside the first piece.
TARNWICK_ARGUMENTS(heterogeneity_nuisance_box_cpp,
                   "workspace, rate_lower, rate_upper, gamma, return_log_likelihood, boundary_power, sharpen, "
                   "correlation");
TARNWICK_ARGUMENTS(heterogeneity_ard_boundary_cpp, "rate_lower, rate_upper, t, power");
TARNWICK_ARGUMENTS(heterogeneity_count_simulate_cpp, "n_states, mask");
TARNWICK_ARGUMENTS(heterogeneity_count_loglik_cpp, "bank, n_states");
TARNWICK_ARGUMENTS(heterogeneity_delta_between_cpp, "estimates");
TARNWICK_ARGUMENTS(heterogeneity_bm_k_cpp, "compiled_tree, nsim, bm_block");
// The helper macro is undefined right after the last entry, so files that include this header
// cannot use TARNWICK_ARGUMENTS and the name stays free for them.
TARNWICK_ARGUMENTS(heterogeneity_lambda_calibrate_cpp, "crowns, data, observed, nsim, return_null, reml, reference_lambda");

#undef TARNWICK_ARGUMENTS

}  // namespace tarnwick::frame

#endif
