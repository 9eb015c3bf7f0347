#include "k/tree_kernel.h"
#include "core/fail.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/host.h"
#include "core/threads.h"

namespace tarnwick::k {

using tarnwick::ext_t;

namespace {


bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

const Field& field(const Record& record, const char* name) { return *record.find(name); }

// 1-based node ids to 0-based, each in 1..n_total.
void to_zero_based(std::vector<int>& ids, int n_total) {
    for (int& v : ids) {
        if (v < 1 || v > n_total) fail("compiled_tree traversal arrays contain invalid node ids.");
        --v;
    }
}

}  // namespace

int effective_threads(int n) {
    if (n <= 0) fail("n_threads must be positive.");
    return team_size(n, std::numeric_limits<std::int64_t>::max());
}

Tree parse_tree(const Record& record) {
    static const char* const required[] = {"n_tip",    "n_total",  "root",
                                           "parent",   "child_ptr", "children",
                                           "preorder", "postorder", "branch_length_by_node"};
    for (const char* name : required) {
        if (!has(record, name)) fail("compiled_tree is missing canonical tree-core fields.");
    }

    Tree t;
    t.n_tip = scalar_int(field(record, "n_tip"), "compiled_tree$n_tip", 2);
    t.n_total = scalar_int(field(record, "n_total"), "compiled_tree$n_total", 1LL + t.n_tip);
    t.root = scalar_int(field(record, "root"), "compiled_tree$root", 1) - 1;
    if (t.root < t.n_tip || t.root >= t.n_total) fail("compiled_tree$root must be an internal node.");

    const int n = t.n_total;
    const auto len = [](long long k) { return static_cast<std::size_t>(k); };
    t.parent = ints(field(record, "parent"), len(n), "compiled_tree$parent");
    t.child_ptr = ints(field(record, "child_ptr"), len(n) + 1, "compiled_tree$child_ptr");
    t.children = ints(field(record, "children"), len(n) - 1, "compiled_tree$children");
    t.preorder = ints(field(record, "preorder"), len(n), "compiled_tree$preorder");
    t.postorder = ints(field(record, "postorder"), len(n), "compiled_tree$postorder");
    t.branch_length = doubles(field(record, "branch_length_by_node"), len(n), "compiled_tree$branch_length_by_node");

    to_zero_based(t.preorder, n);
    to_zero_based(t.postorder, n);
    // A parent of 0 (none) becomes -1; out-of-range parents are caught below.
    for (int& p : t.parent) p = p == 0 ? -1 : p - 1;

    if (t.child_ptr.front() != 1 || t.child_ptr.back() != n) {
        fail("compiled_tree$child_ptr must use the canonical 1-based offsets.");
    }
    for (std::size_t i = 0; i < t.child_ptr.size(); ++i) {
        int& offset = t.child_ptr[i];
        --offset;
        if (offset < 0 || offset >= n || (i > 0 && offset < t.child_ptr[i - 1])) {
            fail("compiled_tree$child_ptr is not monotone.");
        }
    }
    if (t.child_ptr.back() != n - 1) fail("compiled_tree$child_ptr does not span all edges.");
    for (int& c : t.children) {
        --c;
        if (c < 0 || c >= n) fail("compiled_tree$children contains an invalid node id.");
    }
    for (int v = 0; v < n; ++v) {
        if (v != t.root && !(t.branch_length[v] > 0)) {
            fail("K tree permutation kernel requires positive non-root branches.");
        }
    }

    // Every non-root node's parent must name a node, so that no pass reads
    // outside the arrays.
    for (int v = 0; v < n; ++v) {
        if (v != t.root && (t.parent[v] < 0 || t.parent[v] >= n)) {
            fail("compiled_tree has an invalid parent traversal.");
        }
    }
    for (int k = 1; k < n; ++k) {
        if (t.parent[t.preorder[k]] < 0) fail("compiled_tree has an invalid parent traversal.");
    }
    const std::vector<double> depth = tree::root_distances(t);
    for (int i = 0; i < t.n_tip; ++i) {
        if (!std::isfinite(depth[i])) fail("compiled_tree tip root distances are not finite.");
    }
    return t;
}

namespace {

// omega_i = (1 - g_parent(i)) / b_i, with g the preorder interpolation of an
// all-ones trait (g_root = 0).
std::vector<double> tip_weights(const Tree& t, const Cache& cache) {
    std::vector<double> g(static_cast<std::size_t>(t.n_total), 0.0);
    for (int k = 1; k < t.n_total; ++k) {
        const int v = t.preorder[k];
        const double gp = g[t.parent[v]];
        g[v] = gp + (1.0 - gp) * interpolation(t, cache, v);
    }
    std::vector<double> omega(static_cast<std::size_t>(t.n_tip));
    for (int i = 0; i < t.n_tip; ++i) {
        omega[i] = (1.0 - g[t.parent[i]]) / t.branch_length[i];
    }
    return omega;
}

}  // namespace

double subtree_precision(const Tree& t, const std::vector<double>& outgoing, int v) {
    if (t.is_tip(v)) return 1.0 / t.branch_length[v];
    ext_t sum = 0;
    for (int k = t.child_ptr[v]; k < t.child_ptr[v + 1]; ++k) sum += outgoing[t.children[k]];
    return static_cast<double>(sum);
}

Cache build_cache(const Tree& t) {
    Cache cache;
    cache.schur_precision.assign(static_cast<std::size_t>(t.n_total), 0.0);
    precision_pass(t, "tree outgoing precision is not finite and positive.", cache.outgoing_precision,
                   [&](int v, double c, double) { cache.schur_precision[v] = c; });

    const std::vector<double> omega = tip_weights(t, cache);
    const std::vector<double> depth = tree::root_distances(t);
    ext_t sum_inv = 0, trace = 0;
    for (int i = 0; i < t.n_tip; ++i) {
        sum_inv += omega[i];
        trace += depth[i];
    }
    const ext_t normalization = (trace - t.n_tip / sum_inv) / (t.n_tip - 1);
    cache.sum_inv = static_cast<double>(sum_inv);
    cache.normalization = static_cast<double>(normalization);
    if (!positive_finite(cache.sum_inv) || !positive_finite(cache.normalization)) {
        fail("K tree normalization is not finite and positive.");
    }
    return cache;
}

std::vector<double> hybrid_vector(const Tree& tree, const Cache& cache) {
    return tip_weights(tree, cache);
}

}  // namespace tarnwick::k
