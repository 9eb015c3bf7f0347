/*
 * Chooses clades of a tree, cuts one chosen clade into a standalone crown, and maps clade
 * ownership onto the whole tree. Node ids are 1-based, with tips 1..n_tip. The CladeIndex gives
 * each node's subtree tip count and its first and last preorder positions, so every routine treats
 * a subtree as one contiguous range of the preorder. map_clades first checks each clade's listed
 * tips against the tree, then numbers every node and edge together with its owning clade.
 */
#include "heterogeneity/plan.h"
#include "core/fail.h"

#include <algorithm>
#include <stdexcept>

namespace tarnwick::heterogeneity {

namespace {


constexpr const char* no_clades = "No clades meet the size bounds; lower min_tips or increase max_tips.";

}  // namespace

void check_plan_dimensions(const CladeTreeInput& tree, const PlanBounds& b, bool nodes_given) {
    // Both bounds must exceed 2. Their order is checked only for the automatic search, because
    // given nodes never read min_tips or max_tips.
    if (b.n_labels != tree.n_tip || b.n_branch != tree.n_total || !(b.min_tips > 2) ||
        !(b.max_tips > 2) || !(nodes_given || b.max_tips >= b.min_tips)) {
        fail("invalid clade plan dimensions");
    }
}

CladeSelection select_clades(const CladeIndex& x, const std::optional<std::vector<long long>>& given,
                             const PlanBounds& b) {
    CladeSelection s;
    if (!given) {
        // Take a clade within the bounds whole; descend only into clades
        // still large enough to hold one.
        int p = 1;
        // p is a 1-based preorder position, and jumping to last[v] + 1 skips the whole subtree of
        // v. With min 3 and max 10, a 40-tip node is entered, a 6-tip node is taken with its
        // subtree skipped, and a 2-tip node is skipped unread. Chosen clades therefore never nest.
        while (p <= x.n_total) {
            const int v = x.preorder[p - 1];
            const int t = x.tips[v];
            if (v > x.n_tip && b.min_tips <= t && t <= b.max_tips) {
                s.nodes.push_back(v);
                p = x.last[v] + 1;
            } else if (t >= b.min_tips) {
                ++p;
            } else {
                p = x.last[v] + 1;
            }
        }
        if (s.nodes.empty()) fail(no_clades);
    } else {
        if (given->empty()) fail(no_clades);
        std::vector<char> seen(static_cast<std::size_t>(x.n_total) + 1, 0);
        s.nodes.reserve(given->size());
        for (long long v : *given) {
            if (!x.is_internal(v) || seen[v]) fail("invalid or repeated clade node");
            seen[v] = 1;
            s.nodes.push_back(static_cast<int>(v));
        }
    }
    // Overlapping clades count their shared tips once per clade.
    for (int v : s.nodes) s.total += x.tips[v];
    if (b.max_total_tips < s.total) {
        fail("Selected clades exceed max_total_tips; use fewer nodes or disjoint clades.");
    }
    std::vector<int> by_pre(s.nodes);
    std::sort(by_pre.begin(), by_pre.end(), [&x](int a, int c) { return x.pre[a] < x.pre[c]; });
    // After the sort, a clade that starts at or before the furthest end seen so far lies inside an
    // earlier clade. For example, a clade at positions 5..20 flags one that starts at 10. reach
    // starts at 0 and positions start at 1, so the first clade never flags.
    int reach = 0;
    for (int v : by_pre) {
        if (x.pre[v] <= reach) s.overlap = true;
        reach = std::max(reach, x.last[v]);
    }
    return s;
}

Crown cut_crown(const CladeIndex& x, const double* branch, int node, std::vector<int>& number) {
    Crown c;
    const int first = x.pre[node], last = x.last[node];
    const int n_tips = x.tips[node];
    c.tips.reserve(n_tips);
    // Tips take crown numbers 1..n_tips in ascending source id. number is indexed by source id,
    // and only this clade's range is written.
    for (int p = first; p <= last; ++p) {
        const int v = x.preorder[p - 1];
        if (v <= x.n_tip) c.tips.push_back(v);
    }
    std::sort(c.tips.begin(), c.tips.end());
    for (int i = 0; i < n_tips; ++i) number[c.tips[i]] = i + 1;
    // Internal nodes follow in preorder, so the clade's own node is numbered n_tips + 1. A clade
    // with 3 tips and 2 internal nodes gets 4 for its root and 5 for the other internal node.
    int next_internal = n_tips;
    for (int p = first; p <= last; ++p) {
        const int v = x.preorder[p - 1];
        if (v > x.n_tip) number[v] = ++next_internal;
    }
    c.n_node = next_internal - n_tips;
    // There is one edge per node of the range except its first, giving 4 rows in that example.
    // edge is column-major, with parents in the first half and children in the second.
    const std::size_t rows = static_cast<std::size_t>(last - first);
    c.edge.resize(2 * rows);
    c.edge_length.resize(rows);
    std::size_t r = 0;
    for (int p = first + 1; p <= last; ++p, ++r) {
        const int v = x.preorder[p - 1];
        c.edge[r] = number[x.parent[v]];
        c.edge[rows + r] = number[v];
        c.edge_length[r] = branch[v - 1];
    }
    return c;
}

TreeMap map_clades(const CladeIndex& x, const double* branch, std::size_t n_branch,
                   const std::vector<int>& nodes, const std::vector<int>& clade_tips,
                   const std::vector<int>& offsets, Interrupt& interrupt) {
    const std::size_t k = nodes.size();
    if (k == 0 || offsets.size() != k + 1 || offsets[0] != 0 ||
        offsets[k] != static_cast<long long>(clade_tips.size()) ||
        n_branch != static_cast<std::size_t>(x.n_total)) {
        fail("inconsistent tree annotation dimensions");
    }
    const char* mismatch = "tree does not match the result's selected crowns";
    const int n = x.n_total;
    // clade[v]: 1-based clade whose node is v; listed[tip]: last clade that listed it.
    std::vector<int> clade(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int> listed(static_cast<std::size_t>(x.n_tip) + 1, 0);
    const long long n_listed = static_cast<long long>(clade_tips.size());
    for (std::size_t j = 0; j < k; ++j) {
        interrupt.check();
        const int v = nodes[j];
        if (!x.is_internal(v) || clade[v] != 0) fail("invalid or repeated annotation node");
        const int id = static_cast<int>(j) + 1;
        clade[v] = id;
        const long long from = offsets[j], to = offsets[j + 1];
        // With exactly tips[v] entries, each in range, none repeated and all inside the subtree of
        // v, the listed tips are exactly the tip set of v, in any order.
        if (from < 0 || to < from || to > n_listed || to - from != x.tips[v]) fail(mismatch);
        for (long long i = from; i < to; ++i) {
            const int tip = clade_tips[i];
            if (tip < 1 || tip > x.n_tip || listed[tip] == id || !x.contains(v, tip)) fail(mismatch);
            listed[tip] = id;
        }
    }

    TreeMap m;
    m.source_to_plot.resize(n);
    m.source_internal.reserve(n - x.n_tip);
    for (int v = 1; v <= x.n_tip; ++v) m.source_to_plot[v - 1] = v;
    // Tips keep their ids, and internal nodes are numbered from n_tip + 1 in preorder, with the
    // root first. source_internal records which source node got each of those numbers.
    int next_internal = x.n_tip;
    for (int v : x.preorder) {
        if (v > x.n_tip) {
            m.source_to_plot[v - 1] = ++next_internal;
            m.source_internal.push_back(v);
        }
    }
    std::vector<int> owner(static_cast<std::size_t>(n) + 1, 0);
    m.node_owner.assign(n, 0);
    const std::size_t rows = static_cast<std::size_t>(n) - 1;
    m.edge.resize(2 * rows);
    m.edge_length.resize(rows);
    m.edge_owner.resize(rows);
    std::size_t r = 0;
    for (int p = 1; p <= n; ++p) {
        interrupt.every(static_cast<std::uint64_t>(p), 8191);
        const int v = x.preorder[p - 1];
        const int up = x.parent[v];
        // Preorder fixes owner[up] before v is reached. A selected node starts its own clade, a
        // nested clade overrides its ancestor within its subtree, and owner[0] = 0 leaves nodes
        // outside every clade at 0.
        owner[v] = clade[v] != 0 ? clade[v] : owner[up];
        const int plot = m.source_to_plot[v - 1];
        m.node_owner[plot - 1] = owner[v];
        if (up == 0) continue;
        m.edge[r] = m.source_to_plot[up - 1];
        m.edge[rows + r] = plot;
        m.edge_length[r] = branch[v - 1];
        // The stem edge of a crown lies outside it.
        m.edge_owner[r] = clade[v] != 0 ? owner[up] : owner[v];
        ++r;
    }
    return m;
}

}  // namespace tarnwick::heterogeneity
