// The native tree every kernel reads: a rooted tree checked once per call
// (from the compiled record by tree/record_reader.h, or from an edge matrix
// by tree/tree_core.h) and handed to the kernels as it is, or as a layout a
// kernel derives from it.
//
// Index convention: everything is 0-based. Tips are 0..n_tip-1, internal
// nodes n_tip..n_total-1; the root's parent is -1; offsets index `children`.
#ifndef TARNWICK_TREE_TREE_H
#define TARNWICK_TREE_TREE_H

#include <vector>

namespace tarnwick::tree {

struct Tree {
    int n_tip = 0;
    int n_total = 0;
    int root = -1;
    std::vector<int> parent;             // by node; -1 for the root
    std::vector<int> child_ptr;          // n_total + 1 offsets into children
    std::vector<int> children;           // n_total - 1 child ids, grouped by parent
    std::vector<int> preorder;           // root first
    std::vector<int> postorder;          // root last
    std::vector<double> branch_length;   // by node: the edge above it

    int n_edge() const { return n_total - 1; }
    bool is_tip(int v) const { return v < n_tip; }
    int first_child(int u) const { return child_ptr[u]; }
    int end_child(int u) const { return child_ptr[u + 1]; }
    int n_children(int u) const { return child_ptr[u + 1] - child_ptr[u]; }
};

// Distance of every node from the root, summed in double along `preorder`
// (d_v = d_parent + b_v; entries that preorder does not reach after the
// root stay 0). Unchecked: each reader states what it accepts.
std::vector<double> root_distances(const Tree& tree);

}  // namespace tarnwick::tree

#endif
