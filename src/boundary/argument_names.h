// Argument names of the registered routines, as their signatures spell them,
// for conversion messages ("n_threads must not be NA."). A routine without an
// entry here has its arguments named by position ("argument 3").
#ifndef TARNWICK_BOUNDARY_ARGUMENT_NAMES_H
#define TARNWICK_BOUNDARY_ARGUMENT_NAMES_H

#include "ace/routines.h"
#include "boundary/frame.h"
#include "d/routines.h"
#include "delta/routines.h"
#include "k/routines.h"
#include "lambda/routines.h"
#include "tree/routines.h"
#include "tree/utils_routines.h"

namespace tarnwick::frame {

// Specialises frame.h's argument_names template for one routine. Argument::label counts commas and
// skips leading spaces, so the name at position i labels argument i's messages. For example, index
// 2 of "edge, edge_length, n_tip" gives "n_tip must not be NA." An index past the last name falls
// back to "argument N".
#define TARNWICK_ARGUMENTS(routine, names) \
    template <>                            \
    inline constexpr const char* argument_names<routine> = names

// Each list must follow the routine's parameter order, because Converted numbers its slots from 0
// in that order. A reordered or missing name mislabels every later argument's messages.
TARNWICK_ARGUMENTS(canonical_order_bytes_cpp, "x");
// Names are separated by commas, and only spaces after a comma are skipped. A space before a comma
// stays part of the name.
TARNWICK_ARGUMENTS(canonical_tree_graph_cpp, "edge, edge_length, n_tip, Nnode, tip_order");
TARNWICK_ARGUMENTS(phylo_d_stream_cpp, "observed, edge, edge_length, n_tip, nsim, prop_state1, chunk_size, return_sims, n_threads");
TARNWICK_ARGUMENTS(delta_warning_reason_cpp, "delta, diagnostics");
TARNWICK_ARGUMENTS(delta_diagnostics_cpp, "alpha_chain, beta_chain");
TARNWICK_ARGUMENTS(fast_k_chol_batch_cpp, "X, cholC, trace_C");
// The batch, permutation and permutation-p routines share their leading names. Each still needs
// its own entry, because the template is keyed on the function itself.
TARNWICK_ARGUMENTS(fast_k_chol_permutation_cpp, "X, cholC, trace_C, permutations, n_threads");
TARNWICK_ARGUMENTS(fast_k_chol_permutation_p_cpp, "X, cholC, trace_C, permutations, n_threads");
TARNWICK_ARGUMENTS(lambda_loglik_cpp, "lambda, C, y");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_cpp, "lambda, evalues, evectors, inv_sqrt_diag, log_det_diag, y");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_projected_cpp, "lambda, evalues, proj_ones, proj_y, log_det_diag");
TARNWICK_ARGUMENTS(lambda_loglik_spectral_projected_batch_cpp, "lambdas, evalues, proj_ones, proj_Y, log_det_diag, n_threads");
TARNWICK_ARGUMENTS(phylo_d_sums_cpp, "states, edge, edge_length, n_tip, n_threads");
TARNWICK_ARGUMENTS(brownian_threshold_cpp, "values, prop_state1");
TARNWICK_ARGUMENTS(brownian_tree_threshold_cpp, "edge, edge_length, n_tip, nsim, prop_state1");
// The specialisation must be declared before Routine<..., fast_ace_fit_prepare_cpp>::call is
// instantiated. Otherwise the primary template's nullptr is used and arguments are named by
// position.
TARNWICK_ARGUMENTS(fast_ace_fit_prepare_cpp, "edge, edge_length, tip_state, rate_index, n_threads");
// The workspace routines take the handle first, so a bad handle is reported as "workspace ...".
TARNWICK_ARGUMENTS(fast_ace_fit_deviance_cpp, "workspace, par, stiffness_check");
TARNWICK_ARGUMENTS(fast_ace_er_deviance_cpp, "workspace, rate");
TARNWICK_ARGUMENTS(fast_ace_er_reference_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_update_cpp, "workspace, tip_state");
TARNWICK_ARGUMENTS(fast_ace_fit_recoveries_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_stability_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_liks_cpp, "workspace, par, conditional_only, stiffness_check");
TARNWICK_ARGUMENTS(fast_ace_fit_bytes_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_fit_release_cpp, "workspace");
TARNWICK_ARGUMENTS(fast_ace_discrete_deviance_cpp, "edge, edge_length, tip_state, rate_index, par, tip_projection");
TARNWICK_ARGUMENTS(fast_ace_discrete_liks_cpp, "edge, edge_length, tip_state, rate_index, par, conditional_only, tip_projection");
TARNWICK_ARGUMENTS(delta_entropy_cpp, "probs, entropy_type");
TARNWICK_ARGUMENTS(delta_mcmc_cpp, "probs, lambda0, proposal_sd, sim, thin, burn, entropy_type, keep_chains");
// Routines with many arguments depend on the list most, since a message such as "argument 7" would
// otherwise give no hint of the parameter's meaning.
TARNWICK_ARGUMENTS(fast_k_tree_permutation_cpp, "compiled_tree, X, nsim, permutations, trait_chunk, return_sim, include_observed, n_threads, simulation_chunk");
TARNWICK_ARGUMENTS(k_strategy_cpp, "n_tip, n_traits, nsim, budget_mb, trait_chunk, n_total, n_threads");
TARNWICK_ARGUMENTS(fast_k_tree_batch_cpp, "compiled_tree, X, trait_chunk");
TARNWICK_ARGUMENTS(fast_lambda_tree_fixed_cpp, "compiled_tree, X, lambda, trait_chunk, n_threads");
TARNWICK_ARGUMENTS(fast_lambda_tree_optimize_cpp, "compiled_tree, X, max_lambda, lr_test, profile, profile_points, trait_chunk, n_threads, tol");
TARNWICK_ARGUMENTS(group_na_masks_cpp, "present");
TARNWICK_ARGUMENTS(compile_tree_cpp, "edge, edge_length, n_tip");
// The macro is undefined after this last entry, so it does not reach files that include this
// header.
TARNWICK_ARGUMENTS(tree_core_validate_cpp, "edge, edge_length, n_tip");

#undef TARNWICK_ARGUMENTS

}  // namespace tarnwick::frame

#endif
