// Sums of sister-clade differences for many tip-value columns at once, on
// bifurcating trees (the contrast kernel, columns in parallel) and on trees
// with polytomies (each polytomy split in two groups of children).
//
// Index convention: edge ids are 1-based as in R; states are column-major
// with one row per tip in tip-id order; nodes are 0-based inside.
#ifndef TARNWICK_D_SUMS_H
#define TARNWICK_D_SUMS_H

#include "d/contrasts.h"

#include <cstddef>
#include <vector>

namespace tarnwick::d {

// Sum of every column of the n_row x n_col matrix `states`. Throws "states
// must have one row per tip." and the edge-shape message; a tree where some
// parent has more than two rows takes the polytomy path.
std::vector<double> phylo_d_sums(const double* states, std::size_t n_row, std::size_t n_col,
                                 const EdgeMatrix& edge, int n_tip, int n_threads);

// The polytomy path alone (single thread). A run of e >= 3 children is split
// by their values in one column (the second when there are two or more):
// above their mean against the rest, or the first child against the rest
// when the values are all but equal. Throws "Invalid polytomy split in
// phylo.d calculation." when a group carries no weight.
std::vector<double> phylo_d_polytomy_sums(const double* states, std::size_t n_col,
                                          const EdgeView& edges, int n_tip);

}  // namespace tarnwick::d

#endif
