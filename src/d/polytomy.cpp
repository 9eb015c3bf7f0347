// Building the polytomy contrast kernel of the D statistic. Edge ids are
// 1-based on input; nodes are 0-based inside.
#include "d/polytomy.h"

#include <limits>
#include <stdexcept>

namespace tarnwick::d {

DPolytomyContrasts DPolytomyContrasts::from_edges(const EdgeView& edges, int n_tip) {
    // The largest size_t as the child limit means a run of any length is accepted, so polytomies
    // pass the scan.
    const EdgeRuns runs = EdgeRuns::scan(edges, n_tip, std::numeric_limits<std::size_t>::max());
    DPolytomyContrasts k;
    k.n_tip = std::max(n_tip, 0);
    k.n_nodes = runs.n_nodes;
    k.node = runs.run_node;

    std::vector<double> extended(static_cast<std::size_t>(runs.n_nodes), 0.0);
    // Each child starts with its own branch length. A node that is never a child, such as a root,
    // keeps 0.
    for (std::size_t r = 0; r < edges.n; ++r) extended[edges.child[r] - 1] = edges.length[r];

    const std::size_t n_steps = runs.size();
    k.child_start.assign(runs.run_start.begin(), runs.run_start.end());
    k.child.resize(edges.n);
    k.weight.resize(edges.n);
    k.weight_sum.resize(n_steps);
    for (std::size_t s = 0; s < n_steps; ++s) {
        const std::size_t a = runs.run_start[s], b = runs.run_start[s + 1];
        for (std::size_t r = a; r < b; ++r) k.child[r] = edges.child[r] - 1;
        // A node with one child passes its value up. Its weight is unused, and its own branch is
        // not extended.
        if (b - a == 1) {
            k.weight[a] = 0.0;
            k.weight_sum[s] = 1.0;
            continue;
        }
        double total = 0.0;
        for (std::size_t r = a; r < b; ++r) {
            const double e = extended[k.child[r]];
            if (!(e > 0.0 && std::isfinite(e)))
                throw std::runtime_error("phylo_d requires strictly positive branch lengths.");
            k.weight[r] = 1.0 / e;
            total += k.weight[r];
        }
        k.weight_sum[s] = total;
        // For example, children with extended branches 1, 2 and 2 give weights 1, 0.5 and 0.5, a
        // total of 2, and add 0.5 to the parent's branch. Postorder guarantees the parent's own
        // row is read after this step.
        extended[k.node[s]] += 1.0 / total;
    }
    return k;
}

}  // namespace tarnwick::d
