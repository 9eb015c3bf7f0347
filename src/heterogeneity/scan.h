// The plain-data steps of the clade scan: reading which crown tips observe
// each trait and grouping traits by that pattern (so that a clade is pruned
// and compiled once per pattern), the blocked-crown test, the lambda upper
// bound of a crown, and the D screens.
//
// Index convention: crown tip positions and trait indices are 0-based; data
// rows are 0-based here (R's row r is r - 1); a crown's tree is the native
// 0-based tree (tree/tree.h).
#ifndef TARNWICK_HETEROGENEITY_SCAN_H
#define TARNWICK_HETEROGENEITY_SCAN_H

#include <cstddef>
#include <vector>

#include "tree/tree.h"

namespace tarnwick::heterogeneity {

// Traits of one clade by observation pattern.
struct TraitGroups {
    std::vector<int> n_obs;  // by trait
    std::vector<char> bad;   // by trait: NaN other than NA, or infinite
    // Patterns in order of first appearance, with their observed crown
    // positions (increasing) and their traits (increasing). Only traits with
    // at least min_obs observations and no bad value are grouped.
    std::vector<std::vector<int>> positions;
    std::vector<std::vector<int>> traits;
};

// `data` is column-major with `n_row` rows; `rows` are the data rows of the
// crown's tips, in crown order; `is_na` tells R's NA from other NaNs.
TraitGroups group_traits(const double* data, std::size_t n_row, int n_traits, const std::vector<int>& rows,
                         int min_obs, int (*is_na)(double));

// True when some edge has length exactly 0; with `tip_edges_only`, only
// edges whose child number is at most `n_tip` count. NaN never blocks.
bool crown_blocked(const int* child, const double* length, std::size_t n_edge, long long n_tip,
                   bool tip_edges_only);

// True when every value is exactly 0 or 1.
bool binary_01(const double* x, std::size_t n);

}  // namespace tarnwick::heterogeneity

#endif
