// D sums over many columns. Edge ids are 1-based on input; nodes 0-based.
#include "d/sums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::d {

namespace {

// Below this sample variance the children of a polytomy count as equal.
constexpr double equal_values = 2.220446049250313e-16;  // 2^-52

}  // namespace

std::vector<double> phylo_d_polytomy_sums(const double* states, std::size_t n_col,
                                          const EdgeView& edges, int n_tip) {
    const EdgeRuns runs =
        EdgeRuns::scan(edges, n_tip, std::numeric_limits<std::size_t>::max());
    const std::size_t n_nodes = static_cast<std::size_t>(runs.n_nodes);
    const std::size_t tips = static_cast<std::size_t>(std::max(n_tip, 0));
    const std::size_t R = n_col;
    // The scan runs first, so a bad tree still throws when there are no columns.
    if (R == 0) return {};

    // Node values, one row of R columns per node (row-major, so a run works
    // on contiguous rows).
    std::vector<double> V(n_nodes * R, 0.0);
    // This transposes the column-major states (tip i of column j at j * tips + i) into row-major
    // V. Each node's values over all columns are then contiguous, and internal rows start at zero.
    for (std::size_t j = 0; j < R; ++j)
        for (std::size_t i = 0; i < tips; ++i) V[i * R + j] = states[j * tips + i];
    std::vector<ext_t> S(R, 0);
    std::vector<double> length(edges.length, edges.length + edges.n);
    // row_above maps a 0-based node to the edge row that leads into it, or -1 where no row does.
    std::vector<long long> row_above(n_nodes, -1);
    for (std::size_t r = 0; r < edges.n; ++r)
        row_above[edges.child[r] - 1] = static_cast<long long>(r);

    // With two or more columns the split uses the second column; otherwise it uses the only one.
    const std::size_t split_col = R >= 2 ? 1 : 0;
    std::vector<double> w, G1(R), G2(R);
    std::vector<char> in_first;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const int p = runs.run_node[k];
        const std::size_t a = runs.run_start[k], e = runs.run_start[k + 1] - a;
        double* vp = V.data() + static_cast<std::size_t>(p) * R;
        const auto child_row = [&](std::size_t m) {
            return V.data() + static_cast<std::size_t>(edges.child[a + m] - 1) * R;
        };
        // A single child passes its values up unchanged, adds nothing to S and lengthens no
        // branch.
        if (e == 1) {
            std::copy(child_row(0), child_row(0) + R, vp);
            continue;
        }
        w.resize(e);
        // Weights are inverse branch lengths, so a short branch pulls the parent's value toward
        // its child.
        for (std::size_t m = 0; m < e; ++m) w[m] = 1.0 / length[a + m];
        double extension;
        if (e == 2) {
            const double* v1 = child_row(0);
            const double* v2 = child_row(1);
            const double W = w[0] + w[1];
            for (std::size_t j = 0; j < R; ++j) {
                // Lengths 1 and 3 give weights 1 and 1/3. With v1 = 1 and v2 = 0 this gives vp = 1
                // / (4/3) = 0.75, and S gains 0.25 + 0.75 = 1.0.
                vp[j] = (w[0] * v1[j] + w[1] * v2[j]) / W;
                S[j] += std::fabs(v1[j] - vp[j]) + std::fabs(v2[j] - vp[j]);
            }
            // For lengths 1 and 3 this is 3/4 = 0.75, the same as 1/W.
            extension = length[a] * length[a + 1] / (length[a] + length[a + 1]);
        } else {
            // Split the children in two groups by their values in one column.
            double mean = 0.0;
            for (std::size_t m = 0; m < e; ++m) mean += child_row(m)[split_col];
            mean /= static_cast<double>(e);
            double ss = 0.0;
            for (std::size_t m = 0; m < e; ++m) {
                const double d = child_row(m)[split_col] - mean;
                ss += d * d;
            }
            // A sample variance (divisor e - 1) below 2^-52 marks the values as equal. The first
            // child then forms a group on its own.
            const bool all_equal = ss / static_cast<double>(e - 1) < equal_values;
            in_first.assign(e, 0);
            double W1 = 0.0, W2 = 0.0;
            for (std::size_t m = 0; m < e; ++m) {
                // Only values strictly above the mean go to the first group. Children at or below
                // the mean join the rest.
                in_first[m] = all_equal ? (m == 0) : (child_row(m)[split_col] > mean);
                (in_first[m] ? W1 : W2) += w[m];
            }
            if (W1 <= 0.0 || W2 <= 0.0)
                throw std::runtime_error("Invalid polytomy split in phylo.d calculation.");
            std::fill(G1.begin(), G1.end(), 0.0);
            std::fill(G2.begin(), G2.end(), 0.0);
            for (std::size_t m = 0; m < e; ++m) {
                const double* vc = child_row(m);
                std::vector<double>& G = in_first[m] ? G1 : G2;
                for (std::size_t j = 0; j < R; ++j) G[j] += w[m] * vc[j];
            }
            for (std::size_t j = 0; j < R; ++j)
                vp[j] = (W1 * (G1[j] / W1) + W2 * (G2[j] / W2)) / (W1 + W2);
            for (std::size_t m = 0; m < e; ++m) {
                const double* vc = child_row(m);
                for (std::size_t j = 0; j < R; ++j) S[j] += std::fabs(vc[j] - vp[j]);
            }
            // This mirrors the two-child case: the reciprocal of the summed weights of all
            // children.
            extension = 1.0 / (W1 + W2);
        }
        // The root (node n_tip + 1) has no branch to extend.
        if (p != n_tip && row_above[p] >= 0) length[row_above[p]] += extension;
    }
    return std::vector<double>(S.begin(), S.end());
}

std::vector<double> phylo_d_sums(const double* states, std::size_t n_row, std::size_t n_col,
                                 const EdgeMatrix& edge, int n_tip, int n_threads) {
    if (n_tip < 0 || n_row != static_cast<std::size_t>(n_tip))
        throw std::runtime_error("states must have one row per tip.");
    edge.require_shape();
    edge.require_ids(n_tip);
    const EdgeView edges = edge.view();

    int largest = 0;
    // Only parents size rows_of, because only parent ids index it below.
    for (std::size_t r = 0; r < edges.n; ++r) largest = std::max(largest, edges.parent[r]);
    std::vector<int> rows_of(static_cast<std::size_t>(largest) + 1, 0);
    bool polytomy = false;
    for (std::size_t r = 0; r < edges.n && !polytomy; ++r)
        if (edges.parent[r] >= 1) polytomy = ++rows_of[edges.parent[r]] > 2;
    if (polytomy) return phylo_d_polytomy_sums(states, n_col, edges, n_tip);

    // The bifurcating case goes to the contrast kernel, with columns shared out over n_threads.
    const DContrasts kernel = DContrasts::from_edges(edges, n_tip);
    std::vector<double> sums(n_col), scratch;
    sum_columns(kernel, states, n_col, n_threads, scratch, sums.data());
    return sums;
}

}  // namespace tarnwick::d
