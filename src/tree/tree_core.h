// Validation of a `phylo`-style edge matrix and the native tree core built
// from it.
//
// Index convention: node ids are 1-based as in R (tips 1..n_tip, internal
// nodes n_tip+1..n_total). Node-indexed arrays here are 0-based by position
// and hold node v at position v - 1; their *values* (parent, children,
// orders, edge rows) are the 1-based ids and rows R sees, 0 meaning "none".
#ifndef TARNWICK_TREE_TREE_CORE_H
#define TARNWICK_TREE_TREE_CORE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/record.h"

namespace tarnwick::tree {

struct TreeCore {
    int n_tip = 0;
    int n_total = 0;
    int n_node = 0;
    int root = 0;                        // id of the root
    std::vector<int> parent;             // by node: parent id, 0 for the root
    std::vector<int> child_ptr;          // n_total + 1 zero-based offsets into children
    std::vector<int> children;           // child ids grouped by parent, edge-row order
    std::vector<double> branch_length;   // by node: length of the edge above, 0 for the root
    std::vector<int> edge_index;         // by node: 1-based edge row, 0 for the root
    std::vector<double> root_distance;   // by node
    std::vector<int> preorder;           // ids
    std::vector<int> postorder;          // ids
    std::vector<int> tip_order;          // tip ids in preorder
    std::vector<double> edge_length;     // input lengths in row order

    int n_edge() const { return n_total - 1; }
    int n_children(int id) const { return child_ptr[id] - child_ptr[id - 1]; }
    bool binary() const;
    // 4 x (10 n_total + n_tip), computed in 64-bit integers.
    double topology_bytes() const;
};

// Validates (n_tip, edge, edge_length) and builds the core; the first failed
// check throws std::runtime_error with its message.
TreeCore build_tree_core(const VectorInput& n_tip, const MatrixInput& edge,
                         const VectorInput& edge_length);

}  // namespace tarnwick::tree

#endif
