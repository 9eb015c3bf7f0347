// Contrast kernel of the D statistic. Edge ids are 1-based on input, nodes 0-based inside.
#include "d/contrasts.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarnwick::d {

void EdgeMatrix::require_shape() const {
    if (n_col != 2 || n_row != n_length)
        throw std::runtime_error("edge must be a two-column matrix matching edge_length.");
}

void EdgeMatrix::require_ids(int n_tip) const {
    const long long limit = static_cast<long long>(n_tip) + static_cast<long long>(n_row);
    for (std::size_t i = 0; i < 2 * n_row; ++i)
        if (data[i] > limit) throw std::runtime_error("edge contains node numbers outside the expected range.");
}

EdgeRuns EdgeRuns::scan(const EdgeView& edges, int n_tip, std::size_t max_children) {
    EdgeRuns runs;
    int n_nodes = std::max(n_tip, 0);
    for (std::size_t r = 0; r < edges.n; ++r)
        n_nodes = std::max({n_nodes, edges.parent[r], edges.child[r]});
    runs.n_nodes = n_nodes;

    // Run index of every parent seen so far; -1 for nodes not yet a parent.
    std::vector<int> run_of(static_cast<std::size_t>(n_nodes), -1);
    for (std::size_t r = 0; r < edges.n; ++r) {
        const int parent_id = edges.parent[r];
        const int child_id = edges.child[r];
        // Ids are compared before subtracting, so NA (INT_MIN) cannot wrap.
        if (child_id < 1 || parent_id < 1 || parent_id <= n_tip)
            throw std::runtime_error("invalid D edge node");
        const int p = parent_id - 1;
        const int c = child_id - 1;
        if (r == 0 || parent_id != edges.parent[r - 1]) {
            if (run_of[p] >= 0) throw std::runtime_error("edge rows must be in postorder.");
            run_of[p] = static_cast<int>(runs.run_node.size());
            runs.run_node.push_back(p);
            runs.run_start.push_back(r);
        } else if (r - runs.run_start.back() >= max_children) {
            throw std::runtime_error("binary D kernel received a polytomy");
        }
        // An internal child must have been summed by an earlier run, or its
        // value would be read before it is computed.
        if (c >= n_tip && (run_of[c] < 0 || run_of[c] == run_of[p]))
            throw std::runtime_error("edge rows must be in postorder.");
    }
    runs.run_start.push_back(edges.n);
    return runs;
}

DContrasts DContrasts::from_edges(const EdgeView& edges, int n_tip) {
    const EdgeRuns runs = EdgeRuns::scan(edges, n_tip, 2);
    DContrasts k;
    k.n_tip = std::max(n_tip, 0);
    k.n_nodes = runs.n_nodes;

    std::vector<double> extended(static_cast<std::size_t>(runs.n_nodes), 0.0);
    for (std::size_t r = 0; r < edges.n; ++r) extended[edges.child[r] - 1] = edges.length[r];

    const std::size_t n_steps = runs.size();
    k.node = runs.run_node;
    k.first_child.resize(n_steps);
    k.second_child.resize(n_steps);
    k.first_weight.resize(n_steps);
    k.second_weight.resize(n_steps);
    k.weight_sum.resize(n_steps);
    for (std::size_t s = 0; s < n_steps; ++s) {
        const std::size_t row = runs.run_start[s];
        const int c1 = edges.child[row] - 1;
        k.first_child[s] = c1;
        if (runs.run_start[s + 1] - row == 1) {
            k.second_child[s] = -1;
            k.first_weight[s] = 0.0;
            k.second_weight[s] = 0.0;
            k.weight_sum[s] = 1.0;
            continue;
        }
        const int c2 = edges.child[row + 1] - 1;
        k.second_child[s] = c2;
        const double e = extended[c1];
        const double f = extended[c2];
        if (!(e > 0.0 && f > 0.0 && std::isfinite(e) && std::isfinite(f)))
            throw std::runtime_error("phylo_d requires strictly positive branch lengths.");
        k.first_weight[s] = 1.0 / e;
        k.second_weight[s] = 1.0 / f;
        k.weight_sum[s] = k.second_weight[s] + k.first_weight[s];
        // Felsenstein's extension: the parent's branch carries the variance
        // of the weighted mean of its two children.
        extended[k.node[s]] += e * f / (e + f);
    }
    return k;
}

}  // namespace tarnwick::d
