// Validation of a `phylo`-style edge matrix and the tree core built from it:
// the native tree plus the arrays that only the compiled record carries.
//
// Index convention: the edge matrix holds R's 1-based node ids (tips
// 1..n_tip, internal nodes n_tip+1..n_total). Everything built here is
// 0-based: node v of R is node v - 1 of the native tree, edge row r of R is
// row r - 1, -1 means "none". The record writer (boundary/record_r.h) adds
// the 1 back.
#ifndef TARNWICK_TREE_TREE_CORE_H
#define TARNWICK_TREE_TREE_CORE_H

#include <vector>

#include "tree/record.h"
#include "tree/tree.h"

namespace tarnwick::tree {

struct TreeCore {
    Tree tree;                           // children of a parent in edge-row order
    int n_node = 0;
    std::vector<int> edge_index;         // by node: edge row, -1 for the root
    std::vector<double> root_distance;   // by node
    std::vector<int> tip_order;          // tips in preorder
    std::vector<double> edge_length;     // input lengths in row order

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
