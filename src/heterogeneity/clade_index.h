// The clade-tree index of a compiled tree: every subtree as a contiguous
// range of the preorder, so that subtree membership is two comparisons and
// the plan can skip a whole subtree in one step.
//
// Index convention: node ids are 1-based as in R (tips 1..n_tip, internal
// nodes after them). The node-indexed vectors here have n_total + 1 slots
// and hold node v at slot v (slot 0 unused); preorder positions are 1-based.
#ifndef TARNWICK_HETEROGENEITY_CLADE_INDEX_H
#define TARNWICK_HETEROGENEITY_CLADE_INDEX_H

#include <cstddef>
#include <vector>

namespace tarnwick::heterogeneity {

// The record's fields that the index reads, as plain values. Entries that
// are not whole numbers (NA included) are stored as -1, which no check
// accepts.
struct CladeTreeInput {
    long long n_tip = -1;
    long long n_total = -1;
    std::vector<int> parent;     // by node - 1: parent id, 0 for the root
    std::vector<int> preorder;   // node ids
    std::vector<int> postorder;  // node ids
};

struct CladeIndex {
    int n_tip = 0;
    int n_total = 0;
    std::vector<int> parent;    // slot v: parent id, 0 for the root
    std::vector<int> preorder;  // position p (1-based) at slot p - 1
    std::vector<int> pre;       // slot v: position of v in the preorder
    std::vector<int> tips;      // slot v: tips in the subtree of v
    std::vector<int> last;      // slot v: last preorder position of the subtree

    bool is_internal(long long v) const { return v > n_tip && v <= n_total; }
    bool contains(int clade, int v) const { return pre[clade] <= pre[v] && pre[v] <= last[clade]; }
};

// Checks that the orders describe one rooted tree whose first n_tip nodes
// are its leaves, and builds the index. Throws std::runtime_error with
// "inconsistent compiled clade tree", "invalid clade preorder", "invalid
// clade postorder", "invalid clade root/parent" or "invalid clade parent".
CladeIndex build_clade_index(const CladeTreeInput& input);

}  // namespace tarnwick::heterogeneity

#endif
