#include "heterogeneity/clade_index.h"
#include "core/fail.h"

#include <stdexcept>

namespace tarnwick::heterogeneity {

namespace {


// Positions of a permutation of 1..n, or -1 when it is not one.
bool positions(const std::vector<int>& order, int n, std::vector<int>& pos) {
    pos.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int p = 0; p < n; ++p) {
        const int v = order[p];
        if (v < 1 || v > n || pos[v] != 0) return false;
        pos[v] = p + 1;
    }
    return true;
}

}  // namespace

CladeIndex build_clade_index(const CladeTreeInput& in) {
    const long long n64 = in.n_total;
    if (!(1 < in.n_tip && in.n_tip < n64) || in.parent.size() != static_cast<std::size_t>(n64) ||
        in.preorder.size() != static_cast<std::size_t>(n64) ||
        in.postorder.size() != static_cast<std::size_t>(n64)) {
        fail("inconsistent compiled clade tree");
    }
    CladeIndex x;
    x.n_tip = static_cast<int>(in.n_tip);
    x.n_total = static_cast<int>(n64);
    const int n = x.n_total;
    x.preorder = in.preorder;
    if (!positions(in.preorder, n, x.pre)) fail("invalid clade preorder");
    std::vector<int> post;
    if (!positions(in.postorder, n, post)) fail("invalid clade postorder");

    x.parent.assign(static_cast<std::size_t>(n) + 1, 0);
    x.tips.assign(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int> size(static_cast<std::size_t>(n) + 1, 1);
    std::vector<char> visited(static_cast<std::size_t>(n) + 1, 0);
    for (int v = 1; v <= x.n_tip; ++v) x.tips[v] = 1;
    for (int v : in.postorder) {
        const int p = in.parent[v - 1];
        if (p < 0 || p > n) fail("invalid clade root/parent");
        x.parent[v] = p;
        visited[v] = 1;
        if (p == 0) {
            if (in.preorder[0] != v) fail("invalid clade root/parent");
            continue;
        }
        // A parent after its child in either order, or a tip with children,
        // is not a tree.
        if (x.pre[p] >= x.pre[v] || visited[p] || p <= x.n_tip) fail("invalid clade parent");
        x.tips[p] += x.tips[v];
        size[p] += size[v];
    }
    x.last.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int v = 1; v <= n; ++v) {
        // An internal node without children would become a leaf of a crown.
        if (v > x.n_tip && size[v] == 1) fail("invalid clade parent");
        x.last[v] = x.pre[v] + size[v] - 1;
    }
    // Every node's parent must be the innermost subtree still open at its
    // position; otherwise the subtree ranges are not contiguous.
    std::vector<int> open;
    open.reserve(64);
    open.push_back(x.preorder[0]);
    for (int p = 2; p <= n; ++p) {
        const int v = x.preorder[p - 1];
        while (!open.empty() && x.last[open.back()] < p) open.pop_back();
        if (open.empty() || open.back() != x.parent[v]) fail("invalid clade preorder");
        open.push_back(v);
    }
    return x;
}

}  // namespace tarnwick::heterogeneity
