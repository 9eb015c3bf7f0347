// Brownian simulation from the root and the threshold into binary states.
// Edge ids are 1-based on input; nodes are 0-based inside.
#include "d/thresholds.h"
#include "core/allocation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarnwick::d {

void require_state1_share(double q) {
    // Written as a negated range test, so NaN fails and throws.
    if (!(q >= 0.0 && q <= 1.0)) throw std::runtime_error("prop_state1 must be in [0, 1].");
}

BrownianTree BrownianTree::build(const EdgeView& edges, int n_nodes, int root) {
    BrownianTree tree;
    tree.n_nodes = n_nodes;
    tree.root = root;
    const std::size_t n = static_cast<std::size_t>(n_nodes);
    std::vector<char> has_parent(n, 0);
    tree.child_ptr.assign(n + 1, 0);
    for (std::size_t r = 0; r < edges.n; ++r) {
        const int c = edges.child[r] - 1;
        // A node reached by two rows would be simulated twice, so the build stops here.
        if (has_parent[c]) throw std::runtime_error("edge contains a node with more than one parent.");
        has_parent[c] = 1;
        // The count lands at the 1-based parent id, one past the parent's 0-based position. After
        // the prefix sum, child_ptr[v] is the start of node v and child_ptr[v + 1] its end.
        ++tree.child_ptr[edges.parent[r]];
    }
    for (std::size_t v = 0; v < n; ++v) tree.child_ptr[v + 1] += tree.child_ptr[v];
    // Fill by counting down from each node's end, walking rows backwards, so
    // that children keep their row order.
    tree.children.resize(edges.n);
    tree.step_sd.resize(edges.n);
    // next[v] starts at node v's end and is decremented before each write.
    std::vector<std::size_t> next(tree.child_ptr.begin() + 1, tree.child_ptr.end());
    // Walking rows backwards fills each node from its end, so children keep their row order. For a
    // node with rows 3 and 7, row 7 takes the last slot and row 3 the one before it.
    for (std::size_t r = edges.n; r-- > 0;) {
        const std::size_t slot = --next[edges.parent[r] - 1];
        tree.children[slot] = edges.child[r] - 1;
        // A Brownian step over a branch of length b has variance b, so the stored standard
        // deviation is sqrt(b).
        tree.step_sd[slot] = std::sqrt(edges.length[r]);
    }
    return tree;
}

void BrownianTree::simulate(Rng& rng, double* values, std::vector<int>& stack) const {
    StandardNormal normal(rng);
    // The root keeps 0. Nodes off the root's subtree are never written, so the fill keeps stale
    // values out of them.
    std::fill(values, values + n_nodes, 0.0);
    stack.clear();
    stack.push_back(root);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        for (std::size_t k = child_ptr[v]; k < child_ptr[v + 1]; ++k) {
            const int c = children[k];
            // One normal is drawn per child, in row order. The stack pops the last-pushed child
            // first, and that order fixes which draw reaches which node.
            values[c] = values[v] + step_sd[k] * normal();
            if (has_children(c)) stack.push_back(c);
        }
    }
}

std::vector<int> brownian_tree_threshold(const EdgeMatrix& edge, int n_tip, int nsim, double q,
                                         Rng& rng, Interrupt& interrupt) {
    edge.require_shape();
    if (n_tip < 1 || nsim < 1) throw std::runtime_error("n_tip and nsim must be positive.");
    // Every tip is the child of an edge.
    if (static_cast<std::size_t>(n_tip) > edge.n_row + 1)
        throw std::runtime_error("n_tip exceeds the number of tips the edge matrix can hold.");
    edge.require_ids(n_tip);
    require_state1_share(q);
    const EdgeView edges = edge.view();
    // Starting n_nodes at n_tip keeps every tip in the value vector even if some tip appears in no
    // row.
    int n_nodes = n_tip;
    for (std::size_t r = 0; r < edges.n; ++r) {
        if (!(std::isfinite(edges.length[r]) && edges.length[r] >= 0.0))
            throw std::runtime_error("edge_length must be finite and non-negative.");
        n_nodes = std::max({n_nodes, edges.parent[r], edges.child[r]});
    }
    // This range check runs after the length loop, so a bad length is reported before a bad id.
    for (std::size_t r = 0; r < edges.n; ++r)
        if (edges.parent[r] < 1 || edges.child[r] < 1)
            throw std::runtime_error("edge contains node numbers outside the expected range.");

    std::vector<char> has_children(static_cast<std::size_t>(n_nodes), 0);
    std::vector<char> has_parent(static_cast<std::size_t>(n_nodes), 0);
    for (std::size_t r = 0; r < edges.n; ++r) {
        has_children[edges.parent[r] - 1] = 1;
        has_parent[edges.child[r] - 1] = 1;
    }
    int root = -1;
    // The search starts at position n_tip (id n_tip + 1) and takes the first node that has
    // children and no parent. Tips are never chosen.
    for (int v = n_tip; v < n_nodes && root < 0; ++v)
        if (has_children[v] && !has_parent[v]) root = v;
    if (root < 0) throw std::runtime_error("Could not identify the root node.");

    const BrownianTree tree = BrownianTree::build(edges, n_nodes, root);
    const std::size_t rows = static_cast<std::size_t>(n_tip);
    std::vector<int> states;
    // The product is formed in 64 bits before the allocation.
    resize_named(states, static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(nsim),
                 "the n_tip x nsim threshold states");
    std::vector<double> values(static_cast<std::size_t>(n_nodes));
    std::vector<double> work;
    std::vector<int> stack;
    for (int s = 0; s < nsim; ++s) {
        interrupt.every(static_cast<std::uint64_t>(s), 63);
        tree.simulate(rng, values.data(), stack);
        // Simulation s fills column s, at offset s * rows.
        threshold_states(values.data(), rows, q, work, states.data() + s * rows);
    }
    return states;
}

}  // namespace tarnwick::d
