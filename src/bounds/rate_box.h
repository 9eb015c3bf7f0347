// The rate-box bound: verified bounds, valid for every rate vector in a box
// at once, on the self-normalised importance-sampling p-value of the
// observed pattern of a nuisance workspace (the share of the bank's
// importance weight, likelihood over proposal density, on upper-tail
// columns), with the decision whether the box lies outside, or certainly
// inside, the confidence region of level gamma.
//
// Every pattern's log-likelihood is enclosed by interval pruning over
// per-branch transition enclosures, the per-column enclosures give the
// base p-value bound, and for the three-state model refinements that use
// the generator shared by all branches tighten both: the Taylor models of
// the generator, the forest polynomials of a fast-mixing box, the transient
// enclosures of a fast, wide pair of rates, and the mass bank's bisection.
// A refinement that fails with a budget or scaling error is abandoned and
// flagged, never fatal.
//
// With gamma > 0 the bounds promise less: they hold at the rate vectors of
// the box whose observed likelihood over proposal density is at least gamma
// (the rates the confidence region keeps); rates excluded by the allowance
// may have p-values outside [lower, upper]. A box excluded on any path
// reports excluded, not included, and lower = upper = 0.
//
// Index convention: rates are numbered 1..6 as in the workspace's rate
// index (stored column-major); bank columns and patterns are 0-based.
#ifndef TARNWICK_BOUNDS_RATE_BOX_H
#define TARNWICK_BOUNDS_RATE_BOX_H

#include <vector>

#include "core/host.h"
#include "bounds/interval.h"
#include "bounds/nuisance.h"

namespace tarnwick::bounds {

struct RateBoxOptions {
    double gamma = 0.0;
    bool return_log_likelihood = false;
    int boundary_power = 8;
    bool sharpen = true;
    int correlation = 0;
};

struct RateBoxResult {
    double lower = 0.0;
    double upper = 1.0;
    bool excluded = false;
    bool included = false;
    double observed_weight_upper = 1.0;
    double ESS_lower = 0.0;
    int n_unique_patterns = 0;
    bool early_exit = false;         // excluded by the observed pattern alone
    std::vector<I> log_likelihood;   // per bank column, when asked for

    bool correlation_used = false;
    bool correlation_fallback = false;
    int correlation_likelihood_tightened = 0;
    double P_upper_before_separator = 1.0;

    bool forest_used = false;
    bool forest_fallback = false;
    int forest_cells = 0;
    double P_upper_before_forest = 1.0;
    double forest_beta = 0.0;        // of the accepted forest context
    double forest_tip_error = 1.0;

    // Transient refinement of a fast, wide pair of rates.
    bool transient_used = false;
    bool transient_fallback = false;
    int transient_cells = 0;
    double transient_delta = kInf;
    double transient_error = 1.0;
    double P_upper_before_transient = 1.0;
    double transient_messages = 0.0;
    double transient_reuses = 0.0;

    bool mass_used = false;
    bool mass_fallback = false;
    double mass_constant_floor = 0.0;  // of the workspace's mass bank, 0 without one
    double P_upper_before_mass = 1.0;
};

// "invalid nuisance parameter box/gamma", "boundary_power must be in 8..30",
// "correlation must be in 0..4", "invalid nuisance rate bounds".
RateBoxResult rate_box_bound(NuisanceWorkspace& ws, const std::vector<double>& rate_lower,
                             const std::vector<double>& rate_upper, const RateBoxOptions& options,
                             tarnwick::Interrupt& interrupt);

}  // namespace tarnwick::bounds

#endif
