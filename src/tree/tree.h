// The native tree every kernel reads: a rooted tree checked once per call
// (from the compiled record by tree/record_reader.h, from an edge matrix by
// tree/tree_core.h, or from parent links a reader has checked) and handed to
// the kernels as it is, or as a layout a kernel derives from it.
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

// The native tree of a tree given by its parent links (-1 at the root) and
// an order of its nodes that puts the root first and every other node after
// its parent, as a reader has checked them: that order is kept as the
// preorder, a parent's children are listed in the order they appear in it,
// and the postorder is a depth-first walk of those lists. Unchecked: a
// reader with its own checks and messages builds this after them.
Tree tree_from_parents(int n_tip, std::vector<int> preorder, std::vector<int> parent,
                       std::vector<double> branch_length);

// A depth-first walk of the child lists from the root, children in list
// order: each node is appended to `pre` (when given) as it is reached and to
// `post` once its children are done.
void depth_first(const Tree& tree, std::vector<int>* pre, std::vector<int>& post);

// Distance of every node from the root, summed in double along `preorder`
// (d_v = d_parent + b_v; entries that preorder does not reach after the
// root stay 0). Unchecked: each reader states what it accepts.
std::vector<double> root_distances(const Tree& tree);

}  // namespace tarnwick::tree

#endif
