// Brownian-threshold null of the D statistic: a continuous trait evolves by
// Brownian motion from the root, and the tips are cut into binary states at
// the type-7 quantile of their values.
//
// Index convention: edge ids are 1-based as in R; nodes are 0-based inside
// (node v at position v - 1), and tip states come out in tip-id order.
//
// Free of R: normal draws come through tarnwick::Rng on the calling thread.
#ifndef TARNWICK_D_THRESHOLDS_H
#define TARNWICK_D_THRESHOLDS_H

#include "core/host.h"
#include "d/contrasts.h"

#include <cstddef>
#include <vector>

namespace tarnwick::d {

// Binary states of x[0..n): 1 where the type-7 quantile at q is strictly
// greater than the value, else 0 (values equal to the cut-off get 0), so
// about a share q of the values get state 1.
template <typename Out>
void threshold_states(const double* x, std::size_t n, double q, std::vector<double>& work,
                      Out* out) {
    if (n == 0) return;
    const double cut = type7_quantile(x, n, q, work);
    for (std::size_t i = 0; i < n; ++i) out[i] = cut > x[i] ? Out(1) : Out(0);
}

// Every column of a column-major n_row x n_col matrix thresholded on its own
// at q, into `out` (same layout).
template <typename Out>
void threshold_columns(const double* values, std::size_t n_row, std::size_t n_col, double q,
                       Out* out) {
    std::vector<double> work;
    for (std::size_t j = 0; j < n_col; ++j)
        threshold_states(values + j * n_row, n_row, q, work, out + j * n_row);
}

// Throws "prop_state1 must be in [0, 1]." unless 0 <= q <= 1 (NaN fails).
void require_state1_share(double q);

// Children of every node in edge-row order, with the standard deviation
// (square root of the branch length) of the step into each child.
class BrownianTree {
public:
    int n_nodes = 0;
    int root = 0;                      // 0-based
    std::vector<std::size_t> child_ptr; // n_nodes + 1 offsets
    std::vector<int> children;         // 0-based, grouped by parent, row order
    std::vector<double> step_sd;       // parallel to children

    // Ids must already lie in 1..n_nodes and lengths be finite and
    // non-negative. A node that is the child of two rows is rejected with
    // "edge contains a node with more than one parent.", since the walk from
    // the root would visit it twice (or forever, on a cycle).
    static BrownianTree build(const EdgeView& edges, int n_nodes, int root);

    bool has_children(int v) const { return child_ptr[v + 1] > child_ptr[v]; }

    // One simulation: values[0..n_nodes) start at 0; a stack holds the root;
    // each popped node v gives every child c, in row order, the value
    // values[v] + sqrt(b_c) * z with one standard normal z from `rng`, and
    // pushes c when it has children. Nodes off the root's subtree stay 0.
    void simulate(Rng& rng, double* values, std::vector<int>& stack) const;
};

// Brownian simulations on the tree thresholded at q: n_tip x nsim states,
// column-major, one column per simulation in draw order. Validates the
// arguments with the messages of the routine `brownian_tree_threshold_cpp`.
// Polls `interrupt` between simulations.
std::vector<int> brownian_tree_threshold(const EdgeMatrix& edge, int n_tip, int nsim, double q,
                                         Rng& rng, Interrupt& interrupt);

}  // namespace tarnwick::d

#endif
