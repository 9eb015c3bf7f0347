// The nuisance workspace: an observed discrete pattern and a bank of
// proposal patterns on one tree, with verified bounds on each bank column's
// proposal log-density and its upper-tail flag, held for the rate-box bound
// that evaluates it over boxes of nuisance transition rates. Also the two
// small bounds used around it: the log-density of an equal-weight mixture
// of proposals, and a p-value bound widened by a confidence allowance.
//
// Index convention: pattern matrices are R's column-major integer storage
// (states 1..k, NA as INT_MIN); pattern and column indices are 0-based;
// support_isolated_states holds 1-based states.
#ifndef TARNWICK_BOUNDS_NUISANCE_H
#define TARNWICK_BOUNDS_NUISANCE_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bounds/interval.h"
#include "bounds/tree.h"

namespace tarnwick::bounds {

// Bank, rate pattern, proposal bounds (B x 2, column-major) and tail flags
// (R logicals, NA as INT_MIN) as the preparation receives them.
struct NuisanceInput {
    PatternView bank;
    PatternView rate_index;
    const double* proposal = nullptr;
    int proposal_rows = 0;
    int proposal_cols = 0;
    const int* tail = nullptr;
    int tail_length = 0;
    bool equal_rates = true;
};

struct NuisanceWorkspace : Tree {
    NuisanceWorkspace(const TreeFields& fields, const NuisanceInput& input);

    // Tree::likelihood of unique_patterns, through the cached subtree plan.
    std::vector<I> unique_likelihood(const Bank& transitions, bool sharpen,
                                     tarnwick::Interrupt& interrupt);

    int n_unique = 0;
    std::vector<int> unique_patterns;  // n_tip x n_unique, column-major
    std::vector<int> rate_index;       // k x k, column-major
    std::vector<int> observed;         // n_tip
    std::vector<I> proposal_bounds;
    std::vector<int> tail;
    std::vector<int> pattern_of_column;
    // Caches of the rate-box bound, created on first need and freed with the
    // workspace; they depend only on the workspace.
    std::shared_ptr<void> forest_summary;
    std::shared_ptr<void> forest_bank;
    std::shared_ptr<void> repeat_plan;
    std::shared_ptr<void> mass_bank;
    // The subtree plan of unique_patterns for interval pruning, made on
    // first use.
    std::shared_ptr<SubtreePlan> pruning_plan;
    int upper_tail_count = 0;
    int observed_state_count = 0;
    int observed_duplicate_non_tail_count = 0;
    std::vector<int> support_isolated_states;
    bool equal_rates = true;
};

// Bounds on the log-density of the equal-weight mixture of M components,
// each given as n x 2 (lower, upper) column-major bounds.
struct MixtureComponent {
    const double* bounds = nullptr;
    int rows = 0;
    int cols = 0;  // 0 when the component is not a numeric matrix
};
std::vector<I> nuisance_mixture(const std::vector<MixtureComponent>& components);

// (lower, upper) + gamma, outward, clamped to [0, 1].
std::array<double, 2> nuisance_add_gamma(double lower, double upper, double gamma);

}  // namespace tarnwick::bounds

#endif
