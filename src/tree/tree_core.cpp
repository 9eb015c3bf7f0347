// Edge validation and the compiled tree core: one pass over the edge rows,
// one pass over the node ids and one iterative depth-first walk, so the cost
// is linear in the number of nodes and deep (caterpillar) trees cannot
// exhaust the call stack.
//
// Index convention: see tree_core.h (R's 1-based ids are read, 0-based ids
// are stored).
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

// Preorder, postorder and root distances from one explicit-stack walk;
// children are visited in child-list (edge-row) order.
void walk(TreeCore& core) {
    Tree& t = core.tree;
    t.preorder.reserve(t.n_total);
    t.postorder.reserve(t.n_total);
    depth_first(t, &t.preorder, t.postorder);
    // Along the nodes reached, in the order they were reached, so that an
    // overflow is reported before a part the walk missed.
    core.root_distance = root_distances(t);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        if (!std::isfinite(core.root_distance[t.preorder[k]]))
            fail("root distances overflow; branch lengths are too large.");
    }
    if (static_cast<int>(t.preorder.size()) != t.n_total)
        fail("edge topology is disconnected from its root.");
}

}  // namespace

bool TreeCore::binary() const {
    for (int v = tree.n_tip; v < tree.n_total; ++v)
        if (tree.n_children(v) != 2) return false;
    return true;
}

double TreeCore::topology_bytes() const {
    std::int64_t bytes = 4 * (10 * static_cast<std::int64_t>(tree.n_total) + tree.n_tip);
    return static_cast<double>(bytes);
}

TreeCore build_tree_core(const VectorInput& n_tip_in, const MatrixInput& edge,
                         const VectorInput& edge_length) {
    TreeCore core;
    Tree& t = core.tree;
    t.n_tip = read_n_tip(n_tip_in);

    if (!is_numeric(edge.storage) || !edge.has_dim2)
        fail("edge must be a two-column integer matrix.");
    if (edge.ncol != 2) fail("edge must have exactly two columns (parent, child).");
    if (edge.nrow < 1) fail("edge must contain at least one row.");
    const std::size_t n_edge = static_cast<std::size_t>(edge.nrow);

    // R's ids, parent then child per row.
    std::vector<int> ids = read_node_ids(edge, n_edge);
    core.edge_length = read_lengths(edge_length, n_edge);

    int n_total = 0;
    for (int id : ids) n_total = std::max(n_total, id);
    if (n_total <= t.n_tip)
        fail("edge must include at least one internal node (node ids n_tip + 1 onward).");
    if (n_total == INT_MAX) fail("tree has too many nodes for an integer representation.");
    if (n_edge != static_cast<std::size_t>(n_total) - 1)
        fail("a rooted tree must have exactly n_total - 1 edges; edge topology is invalid.");
    t.n_total = n_total;
    core.n_node = n_total - t.n_tip;

    t.parent.assign(n_total, -1);
    t.branch_length.assign(n_total, 0.0);
    core.edge_index.assign(n_total, -1);
    std::vector<char> used(n_total, 0);
    std::vector<int> n_children(n_total, 0);
    for (std::size_t r = 0; r < n_edge; ++r) {
        const int p = ids[2 * r] - 1, c = ids[2 * r + 1] - 1;
        if (p == c) fail("edge contains a self-loop; tree topology is invalid.");
        if (t.parent[c] != -1) fail("each node must have at most one parent; duplicate child in edge.");
        t.parent[c] = p;
        t.branch_length[c] = core.edge_length[r];
        core.edge_index[c] = static_cast<int>(r);
        ++n_children[p];
        used[p] = used[c] = 1;
    }
    for (int v = 0; v < n_total; ++v)
        if (!used[v]) fail("edge node numbers must be contiguous from 1 through the largest node id.");

    // Child lists in compressed form: parents in id order, children in row order.
    t.child_ptr.assign(n_total + 1, 0);
    for (int v = 0; v < n_total; ++v) t.child_ptr[v + 1] = t.child_ptr[v] + n_children[v];
    t.children.assign(n_edge, 0);
    {
        std::vector<int> fill(t.child_ptr.begin(), t.child_ptr.end() - 1);
        for (std::size_t r = 0; r < n_edge; ++r) t.children[fill[ids[2 * r] - 1]++] = ids[2 * r + 1] - 1;
    }

    for (int v = 0; v < n_total; ++v) {
        const bool has_parent = t.parent[v] != -1;
        const bool has_children = n_children[v] > 0;
        if (!t.is_tip(v)) {
            if (!has_parent) t.root = v;
            if (!has_children) fail("internal nodes must have at least one child.");
        } else if (!has_parent || has_children) {
            fail("tip nodes (1:n_tip) must occur exactly once as children and never as parents.");
        }
    }

    walk(core);

    core.tip_order.reserve(t.n_tip);
    for (int v : t.preorder)
        if (t.is_tip(v)) core.tip_order.push_back(v);
    return core;
}

}  // namespace tarnwick::tree
