// Sister-clade contrasts of Fritz & Purvis' D statistic, and the type-7
// sample quantile used to threshold Brownian values into binary states.
//
// `DContrasts` is built once per tree from a host edge matrix whose rows are
// in postorder (the edges of one parent are consecutive rows, and a node's
// rows come after the rows of every internal node below it). Each run of rows
// with one parent is one processing step; Felsenstein's branch extension
// (e*f / (e+f) added to the parent's branch) is folded into the step weights
// at build time, so a sum is one pass over the steps.
//
// Index convention: edge ids are 1-based as in R (tips 1..n_tip, internal
// nodes above). Everything stored here is 0-based: node v is position v - 1.
//
// The D kernels read the edge matrix in place rather than a tree::Tree: they
// take the rows in the order R gave them (any order that meets the postorder
// conditions above), check that order with their own messages, and sum the
// contrasts step by step in it; a walk of the native tree visits the nodes
// in child-list order, which would change the rounding of those sums. They
// also take edge sets that are not one rooted tree (rows meeting those
// conditions under several roots are summed as a forest), which a tree::Tree
// cannot hold.
//
// This header is free of R so that other kernels can reuse it from C++.
#ifndef TARNWICK_D_CONTRASTS_H
#define TARNWICK_D_CONTRASTS_H

#include "core/host.h"
#include "core/quantile.h"
#include "core/threads.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tarnwick::d {

// A host edge matrix viewed in place: row r joins parent[r] to child[r]
// (1-based ids) through a branch of length length[r].
struct EdgeView {
    const int* parent = nullptr;
    const int* child = nullptr;
    const double* length = nullptr;
    std::size_t n = 0;

    // `edge` is the column-major n x 2 integer matrix (parents, then children).
    static EdgeView from_matrix(const int* edge, const double* length, std::size_t n) {
        return EdgeView{edge, edge + n, length, n};
    }
};

// The edge arguments of a routine as they arrived: an n_row x n_col integer
// matrix (column-major) and n_length branch lengths.
struct EdgeMatrix {
    const int* data = nullptr;
    std::size_t n_row = 0;
    std::size_t n_col = 0;
    const double* length = nullptr;
    std::size_t n_length = 0;

    // Throws "edge must be a two-column matrix matching edge_length." unless
    // the matrix has two columns and one row per length.
    void require_shape() const;
    // Throws "edge contains node numbers outside the expected range." when an
    // id exceeds n_tip + n_row: a tree of n_row edges has at most n_row
    // internal nodes, and node arrays are sized by the largest id.
    void require_ids(int n_tip) const;
    EdgeView view() const { return EdgeView::from_matrix(data, length, n_row); }
};

// The runs of consecutive rows that share a parent, checked for the order the
// D kernels need. Rows run_start[k] .. run_start[k+1]-1 are the edges of
// internal node run_node[k] (0-based).
struct EdgeRuns {
    int n_nodes = 0;                    // largest id, at least n_tip
    std::vector<int> run_node;
    std::vector<std::size_t> run_start; // one more entry than run_node

    // Throws "invalid D edge node" for a child id below 1 or a parent that is
    // a tip (or below 1), "binary D kernel received a polytomy" when a run
    // exceeds `max_children` rows, and "edge rows must be in postorder." when
    // a parent's rows are not consecutive or an internal child's value would
    // be read before its own run computed it. Rows are checked in order.
    static EdgeRuns scan(const EdgeView& edges, int n_tip, std::size_t max_children);

    std::size_t size() const { return run_node.size(); }
};

class DContrasts {
public:
    int n_tip = 0;
    int n_nodes = 0;
    std::vector<int> node;
    std::vector<int> first_child;
    std::vector<int> second_child;       // -1 for a node with one child
    std::vector<double> first_weight;    // 1 / extended branch of the first child
    std::vector<double> second_weight;
    std::vector<double> weight_sum;      // 1 for a node with one child

    // Throws the messages of EdgeRuns::scan (with at most two children per
    // node) and "phylo_d requires strictly positive branch lengths." when a
    // two-child node has a child whose extended branch is not positive and
    // finite.
    static DContrasts from_edges(const EdgeView& edges, int n_tip);
    static DContrasts from_edges(const int* edge, const double* edge_length,
                                 std::size_t n_edge, int n_tip) {
        return from_edges(EdgeView::from_matrix(edge, edge_length, n_edge), n_tip);
    }

    std::size_t steps() const { return node.size(); }

    // Sum of sister-clade differences of the tip values tips[0..n_tip).
    // `scratch` holds n_nodes doubles owned by the caller (one area per
    // concurrent caller). T is the accumulator: `sum<double>`, or `sum` in
    // extended precision (ext_t), rounded to double at the end.
    template <typename T = ext_t>
    double sum(const double* tips, double* scratch) const;
};

template <typename T>
double DContrasts::sum(const double* tips, double* scratch) const {
    double* x = scratch;
    for (int i = 0; i < n_tip; ++i) x[i] = tips[i];
    T total = 0;
    const std::size_t n_steps = node.size();
    for (std::size_t k = 0; k < n_steps; ++k) {
        const int c1 = first_child[k];
        const int c2 = second_child[k];
        if (c2 < 0) {
            x[node[k]] = x[c1];
            continue;
        }
        const double v = (second_weight[k] * x[c2] + x[c1] * first_weight[k]) / weight_sum[k];
        x[node[k]] = v;
        const double d1 = std::fabs(x[c1] - v);
        const double d2 = std::fabs(x[c2] - v);
        if constexpr (std::is_same_v<T, double>) {
            total += d1 + d2;
        } else {
            total += static_cast<T>(d2) + static_cast<T>(d1);
        }
    }
    return static_cast<double>(total);
}

// Sums the columns of a column-major n_tip x n_cols matrix with
// `sum<double>` of `kernel` (DContrasts, or the polytomy kernel) into
// out[0..n_cols), the columns split into contiguous equal shares over
// tarnwick::team_size(n_threads, n_cols) threads; the result does not depend
// on the thread count. `scratch` is resized to one kernel area per thread.
template <class Kernel>
void sum_columns(const Kernel& kernel, const double* states, std::size_t n_cols,
                 int n_threads, std::vector<double>& scratch, double* out) {
    const int team = tarnwick::team_size(n_threads, static_cast<std::int64_t>(n_cols));
    const std::size_t area = static_cast<std::size_t>(std::max(kernel.n_nodes, 1));
    if (scratch.size() < area * team) scratch.resize(area * team);
    const std::size_t rows = static_cast<std::size_t>(kernel.n_tip);
    const long long cols = static_cast<long long>(n_cols);
    double* base = scratch.data();
#pragma omp parallel num_threads(team) if (team > 1)
    {
        double* own = base + area * static_cast<std::size_t>(tarnwick::thread_id());
#pragma omp for schedule(static)
        for (long long j = 0; j < cols; ++j)
            out[j] = kernel.template sum<double>(states + static_cast<std::size_t>(j) * rows, own);
    }
}

}  // namespace tarnwick::d

#endif
