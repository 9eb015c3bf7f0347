/*
 * Reads a compiled tree for K and builds its precision cache. A postorder precision pass stores
 * each node's Schur and outgoing precision. A preorder pass interpolates an all-ones trait to get
 * one weight per tip. These weights give S = 1'C^-1 1, and with the summed root distances they
 * give the normalization. The hybrid vector reuses the same weights.
 */
#include "k/tree_kernel.h"
#include "core/fail.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/host.h"
#include "core/threads.h"
#include "tree/record_reader.h"

namespace tarnwick::k {

using tarnwick::ext_t;

namespace {


bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

int effective_threads(int n) {
    if (n <= 0) fail("n_threads must be positive.");
    return team_size(n, std::numeric_limits<std::int64_t>::max());
}

Tree parse_tree(const Record& record) {
    tree::ReaderPolicy policy;
    policy.canonical = true;
    policy.nonpositive_branch = "K tree permutation kernel requires positive non-root branches.";
    Tree t = tree::read_tree_record(record, policy);
    // Checking finiteness here means build_cache's trace sum over these distances starts from
    // finite values.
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
    // Starting at k = 1 skips the root, the first node in preorder, whose g stays 0.
    for (int k = 1; k < t.n_total; ++k) {
        const int v = t.preorder[k];
        const double gp = g[t.parent[v]];
        // At a tip h_v = 1, so g_v becomes 1; at an internal node g moves toward 1 by the node's
        // share from its own subtree.
        g[v] = gp + (1.0 - gp) * interpolation(t, cache, v);
    }
    std::vector<double> omega(static_cast<std::size_t>(t.n_tip));
    for (int i = 0; i < t.n_tip; ++i) {
        // The tip's own g is 1, so the parent's value sets the weight. For a tip hanging from the
        // root, g_parent is 0 and omega is 1 / b.
        omega[i] = (1.0 - g[t.parent[i]]) / t.branch_length[i];
    }
    return omega;
}

}  // namespace

double subtree_precision(const Tree& t, const std::vector<double>& outgoing, int v) {
    if (t.is_tip(v)) return 1.0 / t.branch_length[v];
    ext_t sum = 0;
    // Summed in ext_t so that many children add without losing low-order bits before the result is
    // narrowed to double.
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
    // Example: two tips on branches of length 1 from the root give omega = 1 each, S = 2 and trace
    // = 2, so normalization = (2 - 2/2) / 1 = 1.
    const ext_t normalization = (trace - t.n_tip / sum_inv) / (t.n_tip - 1);
    cache.sum_inv = static_cast<double>(sum_inv);
    cache.normalization = static_cast<double>(normalization);
    if (!positive_finite(cache.sum_inv) || !positive_finite(cache.normalization)) {
        fail("K tree normalization is not finite and positive.");
    }
    return cache;
}

// Recomputes the preorder pass rather than storing omega in the cache.
std::vector<double> hybrid_vector(const Tree& tree, const Cache& cache) {
    return tip_weights(tree, cache);
}

}  // namespace tarnwick::k
