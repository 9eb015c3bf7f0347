// The routine registry: one .Call table in the fixed order of the package's
// routine list, then dynamic symbol lookup switched off so that R reaches the
// routines only through their registered names (`_tarnwick_<routine>`).
#include "core/arma.h"

#include <R_ext/Rdynload.h>

#include "ace/routines.h"
#include "registry/argument_names.h"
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

using tarnwick::frame::Routine;

// Compile-time check of one table entry. Actual is the arity that Routine derives from the
// routine's signature, and Declared is the number written in the table. A mismatch stops the build
// at the static_assert. Otherwise Declared is returned as a constant expression that fills the
// argument-count field. For example, writing 4 for me_loglik_cpp, whose signature takes five
// arguments, would fail to compile.
template <int Actual, int Declared>
constexpr int checked_arity() {
    // The compiler error for a mismatch shows this message together with the two template
    // arguments, which give the declared and the actual counts.
    static_assert(Actual == Declared, "registered arity differs from the routine's signature");
    return Declared;
}

// Registered name, call-frame entry point (with or without the random-number
// scope) and arity; the arity is checked against the routine's signature.
#define ROUTINE(name, rng, n)                                                 \
    {"_tarnwick_" #name, reinterpret_cast<DL_FUNC>(&Routine<rng, name>::call), \
     checked_arity<Routine<rng, name>::arity, n>()}

// This is the .Call table that R reads. Each entry pairs the prefixed name with a function pointer
// cast to DL_FUNC and with its argument count. The closing all-null entry marks the end, because R
// receives no length for the array. The rng flag follows whether the routine draws random numbers:
// me_k_permutation_cpp, whose k_test takes an Rng, is registered with true, and me_lambda_fit_cpp,
// whose lambda_fit takes none, uses false.
static const R_CallMethodDef call_methods[] = {
    ROUTINE(canonical_order_bytes_cpp, false, 1),
    ROUTINE(canonical_tree_graph_cpp, false, 5),
    ROUTINE(phylo_d_stream_cpp, true, 9),
    ROUTINE(delta_warning_reason_cpp, false, 2),
    ROUTINE(delta_diagnostics_cpp, false, 2),
    ROUTINE(fast_k_chol_batch_cpp, false, 3),
    ROUTINE(fast_k_chol_permutation_cpp, false, 5),
    ROUTINE(fast_k_chol_permutation_p_cpp, false, 5),
    ROUTINE(lambda_loglik_cpp, false, 3),
    ROUTINE(lambda_loglik_spectral_cpp, false, 6),
    ROUTINE(lambda_loglik_spectral_projected_cpp, false, 5),
    ROUTINE(lambda_loglik_spectral_projected_batch_cpp, false, 6),
    ROUTINE(phylo_d_sums_cpp, false, 5),
    ROUTINE(brownian_threshold_cpp, false, 2),
    ROUTINE(brownian_tree_threshold_cpp, true, 5),
    ROUTINE(heterogeneity_mk_prepare_cpp, false, 3),
    ROUTINE(heterogeneity_mk_release_cpp, false, 1),
    ROUTINE(heterogeneity_mk_simulate_cpp, true, 2),
    ROUTINE(heterogeneity_mk_loglik_bounds_cpp, false, 3),
    ROUTINE(fast_ace_fit_prepare_cpp, false, 5),
    ROUTINE(fast_ace_fit_deviance_cpp, false, 3),
    ROUTINE(fast_ace_er_deviance_cpp, false, 2),
    ROUTINE(fast_ace_er_reference_cpp, false, 1),
    ROUTINE(fast_ace_fit_update_cpp, false, 2),
    ROUTINE(fast_ace_fit_recoveries_cpp, false, 1),
    ROUTINE(fast_ace_fit_stability_cpp, false, 1),
    ROUTINE(fast_ace_fit_liks_cpp, false, 4),
    ROUTINE(fast_ace_fit_gradient_cpp, false, 3),
    ROUTINE(fast_ace_fit_root_cpp, false, 5),
    ROUTINE(fast_ace_fit_rate_scale_cpp, false, 1),
    ROUTINE(fast_ace_fit_bytes_cpp, false, 1),
    ROUTINE(fast_ace_fit_release_cpp, false, 1),
    ROUTINE(fast_ace_discrete_deviance_cpp, false, 6),
    ROUTINE(fast_ace_discrete_liks_cpp, false, 7),
    ROUTINE(delta_entropy_cpp, true, 2),
    ROUTINE(delta_mcmc_cpp, true, 8),
    ROUTINE(heterogeneity_tree_map_cpp, false, 4),
    ROUTINE(heterogeneity_plan_cpp, false, 6),
    ROUTINE(heterogeneity_scan_cpp, false, 7),
    ROUTINE(heterogeneity_k_signal_cpp, true, 5),
    ROUTINE(heterogeneity_bootstrap_summary_cpp, false, 3),
    ROUTINE(heterogeneity_bootstrap_bounds_cpp, false, 2),
    ROUTINE(heterogeneity_delta_flags_cpp, false, 2),
    ROUTINE(heterogeneity_calibrate_cpp, true, 5),
    ROUTINE(heterogeneity_d_calibrate_cpp, true, 6),
    ROUTINE(heterogeneity_nuisance_add_gamma_cpp, false, 3),
    ROUTINE(heterogeneity_nuisance_prepare_cpp, false, 6),
    ROUTINE(heterogeneity_nuisance_release_cpp, false, 1),
    ROUTINE(heterogeneity_nuisance_mixture_cpp, false, 1),
    ROUTINE(heterogeneity_nuisance_box_cpp, false, 8),
    ROUTINE(heterogeneity_ard_boundary_cpp, false, 4),
    ROUTINE(heterogeneity_count_simulate_cpp, true, 2),
    ROUTINE(heterogeneity_count_loglik_cpp, false, 2),
    ROUTINE(heterogeneity_delta_between_cpp, false, 1),
    ROUTINE(fast_k_tree_permutation_cpp, true, 9),
    ROUTINE(k_strategy_cpp, false, 7),
    ROUTINE(fast_k_tree_batch_cpp, false, 3),
    ROUTINE(heterogeneity_bm_k_cpp, true, 3),
    ROUTINE(fast_lambda_tree_fixed_cpp, false, 5),
    ROUTINE(fast_lambda_tree_optimize_cpp, false, 9),
    ROUTINE(heterogeneity_lambda_calibrate_cpp, true, 7),
    ROUTINE(group_na_masks_cpp, false, 1),
    ROUTINE(compile_tree_cpp, false, 3),
    ROUTINE(tree_core_validate_cpp, false, 3),
    ROUTINE(me_loglik_cpp, false, 5),
    ROUTINE(me_k_permutation_cpp, true, 7),
    ROUTINE(me_lambda_fit_cpp, false, 6),
    ROUTINE(kmult_tree_permutation_cpp, true, 6),
    {nullptr, nullptr, 0}};

#undef ROUTINE

namespace tarnwick {

// Only the .Call table is registered. The .C, .Fortran and .External tables are passed as null, so
// no routine is reachable through those interfaces.
void register_routines(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    // With dynamic symbols switched off, a .Call given a routine by character name finds only the
    // names registered in call_methods. A symbol exported from the library but absent from the
    // table cannot be reached, so every new routine needs both a table entry and a matching arity.
    R_useDynamicSymbols(dll, FALSE);
}

}  // namespace tarnwick
