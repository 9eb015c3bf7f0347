// The plain-data steps of the clade scan: reading which crown tips observe
// each trait and grouping traits by that pattern (so that a clade is pruned
// and compiled once per pattern), the blocked-crown test, the lambda upper
// bound of a compiled crown, and the D screens.
//
// Index convention: crown tip positions and trait indices are 0-based; data
// rows are 0-based here (R's row r is r - 1); node ids read from a compiled
// record are 1-based with 0 for "no parent".
#ifndef TARNWICK_HETEROGENEITY_SCAN_H
#define TARNWICK_HETEROGENEITY_SCAN_H

#include <cstddef>
#include <vector>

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

// The largest lambda at which the crown stays a valid tree: on a crown
// ultrametric to 2^-26, the smallest ratio of a tip's root distance to its
// parent's (over parents with positive root distance) when finite and
// positive; 1 otherwise.
double lambda_upper_bound(int n_tip, const double* root_distance, const int* parent);

// True when every value is exactly 0 or 1.
bool binary_01(const double* x, std::size_t n);

// True when every internal node (ids n_tip + 1..n_total) has exactly two
// children; `child_ptr` holds n_total + 1 offsets of one numbering base.
bool bifurcating(int n_tip, int n_total, const int* child_ptr);

}  // namespace tarnwick::heterogeneity

#endif
