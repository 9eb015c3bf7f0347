// Edge validation and the compiled tree core: one pass over the edge rows,
// one pass over the node ids and one iterative depth-first walk, so the cost
// is linear in the number of nodes and deep (caterpillar) trees cannot
// exhaust the call stack.
//
// Index convention: see tree_core.h (1-based ids as values, position v - 1
// for node v).
#include "tree/tree_core.h"
#include "core/fail.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace tarnwick::tree {

namespace {

constexpr double kMaxId = 2147483647.0;


bool is_numeric(Storage s) { return s == Storage::integer || s == Storage::real; }

int read_n_tip(const VectorInput& n_tip) {
    const char* message = "n_tip must be a single positive integer.";
    if (n_tip.length != 1 || !is_numeric(n_tip.storage)) fail(message);
    double value = n_tip.storage == Storage::integer ? static_cast<double>(n_tip.ints[0])
                                                      : n_tip.reals[0];
    // An integer NA is INT_MIN and fails as a negative value.
    if (!std::isfinite(value) || value < 1.0 || value > kMaxId || value != std::floor(value))
        fail(message);
    return static_cast<int>(value);
}

// Node ids of row r, parent first; R stores the matrix column-major.
std::vector<int> read_node_ids(const MatrixInput& edge, std::size_t n_edge) {
    std::vector<int> ids(2 * n_edge);
    for (std::size_t r = 0; r < n_edge; ++r) {
        for (std::size_t col = 0; col < 2; ++col) {
            std::size_t at = col * n_edge + r;
            double value;
            if (edge.storage == Storage::integer) {
                if (edge.ints[at] == INT_MIN) fail("edge contains missing node numbers.");
                value = edge.ints[at];
            } else {
                value = edge.reals[at];
            }
            if (!std::isfinite(value) || value < 1.0 || value > kMaxId ||
                value != std::floor(value))
                fail("edge node numbers must be finite positive integers.");
            ids[2 * r + col] = static_cast<int>(value);
        }
    }
    return ids;
}

std::vector<double> read_lengths(const VectorInput& lengths, std::size_t n_edge) {
    if (!is_numeric(lengths.storage) || lengths.length != n_edge)
        fail("edge_length must be a numeric vector with one value per edge.");
    std::vector<double> out(n_edge);
    for (std::size_t r = 0; r < n_edge; ++r) {
        // An integer NA (INT_MIN) counts as negative; -0 passes.
        double value = lengths.storage == Storage::integer ? static_cast<double>(lengths.ints[r])
                                                           : lengths.reals[r];
        if (!std::isfinite(value) || value < 0.0)
            fail("edge_length must contain finite non-negative values.");
        out[r] = value;
    }
    return out;
}

// Preorder, postorder and root distances from one explicit-stack walk.
void walk(TreeCore& t) {
    t.preorder.reserve(t.n_total);
    t.postorder.reserve(t.n_total);
    t.root_distance.assign(t.n_total, 0.0);
    // (node id, next child position in `children`)
    std::vector<std::pair<int, int>> stack;
    stack.emplace_back(t.root, t.child_ptr[t.root - 1]);
    t.preorder.push_back(t.root);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next == t.child_ptr[node]) {
            t.postorder.push_back(node);
            stack.pop_back();
            continue;
        }
        int child = t.children[next++];
        double d = t.root_distance[node - 1] + t.branch_length[child - 1];
        if (!std::isfinite(d)) fail("root distances overflow; branch lengths are too large.");
        t.root_distance[child - 1] = d;
        t.preorder.push_back(child);
        stack.emplace_back(child, t.child_ptr[child - 1]);
    }
    if (static_cast<int>(t.preorder.size()) != t.n_total)
        fail("edge topology is disconnected from its root.");
}

}  // namespace

bool TreeCore::binary() const {
    for (int v = n_tip + 1; v <= n_total; ++v)
        if (n_children(v) != 2) return false;
    return true;
}

double TreeCore::topology_bytes() const {
    std::int64_t bytes = 4 * (10 * static_cast<std::int64_t>(n_total) + n_tip);
    return static_cast<double>(bytes);
}

TreeCore build_tree_core(const VectorInput& n_tip_in, const MatrixInput& edge,
                         const VectorInput& edge_length) {
    TreeCore t;
    t.n_tip = read_n_tip(n_tip_in);

    if (!is_numeric(edge.storage) || !edge.has_dim2)
        fail("edge must be a two-column integer matrix.");
    if (edge.ncol != 2) fail("edge must have exactly two columns (parent, child).");
    if (edge.nrow < 1) fail("edge must contain at least one row.");
    const std::size_t n_edge = static_cast<std::size_t>(edge.nrow);

    std::vector<int> ids = read_node_ids(edge, n_edge);
    t.edge_length = read_lengths(edge_length, n_edge);

    int n_total = 0;
    for (int id : ids) n_total = std::max(n_total, id);
    if (n_total <= t.n_tip)
        fail("edge must include at least one internal node (node ids n_tip + 1 onward).");
    if (n_total == INT_MAX) fail("tree has too many nodes for an integer representation.");
    if (n_edge != static_cast<std::size_t>(n_total) - 1)
        fail("a rooted tree must have exactly n_total - 1 edges; edge topology is invalid.");
    t.n_total = n_total;
    t.n_node = n_total - t.n_tip;

    t.parent.assign(n_total, 0);
    t.branch_length.assign(n_total, 0.0);
    t.edge_index.assign(n_total, 0);
    std::vector<char> used(n_total, 0);
    std::vector<int> n_children(n_total, 0);
    for (std::size_t r = 0; r < n_edge; ++r) {
        int p = ids[2 * r], c = ids[2 * r + 1];
        if (p == c) fail("edge contains a self-loop; tree topology is invalid.");
        if (t.parent[c - 1] != 0) fail("each node must have at most one parent; duplicate child in edge.");
        t.parent[c - 1] = p;
        t.branch_length[c - 1] = t.edge_length[r];
        t.edge_index[c - 1] = static_cast<int>(r) + 1;
        ++n_children[p - 1];
        used[p - 1] = used[c - 1] = 1;
    }
    for (int v = 0; v < n_total; ++v)
        if (!used[v]) fail("edge node numbers must be contiguous from 1 through the largest node id.");

    // Child lists in compressed form: parents in id order, children in row order.
    t.child_ptr.assign(n_total + 1, 0);
    for (int v = 0; v < n_total; ++v) t.child_ptr[v + 1] = t.child_ptr[v] + n_children[v];
    t.children.assign(n_edge, 0);
    {
        std::vector<int> fill(t.child_ptr.begin(), t.child_ptr.end() - 1);
        for (std::size_t r = 0; r < n_edge; ++r) {
            int p = ids[2 * r];
            t.children[fill[p - 1]++] = ids[2 * r + 1];
        }
    }

    for (int v = 1; v <= n_total; ++v) {
        bool has_parent = t.parent[v - 1] != 0;
        bool has_children = n_children[v - 1] > 0;
        if (v > t.n_tip) {
            if (!has_parent) t.root = v;
            if (!has_children) fail("internal nodes must have at least one child.");
        } else if (!has_parent || has_children) {
            fail("tip nodes (1:n_tip) must occur exactly once as children and never as parents.");
        }
    }

    walk(t);

    t.tip_order.reserve(t.n_tip);
    for (int v : t.preorder)
        if (v <= t.n_tip) t.tip_order.push_back(v);
    return t;
}

}  // namespace tarnwick::tree
