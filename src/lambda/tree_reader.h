// The lambda tree: a compiled tree record read leniently into 0-based arrays
// laid out for the pruning passes, and the largest admissible lambda of the
// tree.
//
// Index convention: everything here is 0-based. Tips are 0..n_tip-1 and
// internal nodes n_tip..n_total-1; the record's offsets and child ids may be
// 0- or 1-based and are converted on reading.
#ifndef TARNWICK_LAMBDA_TREE_READER_H
#define TARNWICK_LAMBDA_TREE_READER_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/host.h"
#include "tree/record.h"
#include "tree/tree.h"

namespace tarnwick::lambda {

// The native tree with the root distances (in extended precision) and the
// postorder layout that the lambda passes read.
struct LambdaTree : tree::Tree {
    std::vector<ext_t> root_distance;

    // Postorder layout for the pruning passes: position p (0..n_total-1)
    // holds node post_node[p]; the root is at the last position. Children of
    // a position are positions, in child-list order, and all come before it.
    std::vector<int> post_node;
    std::vector<int> post_child_ptr;     // n_total + 1 offsets into post_children
    std::vector<int> post_children;
    std::vector<double> post_branch;     // branch length of post_node[p]
    std::vector<ext_t> post_distance;    // root distance of post_node[p]
    std::vector<char> post_tip;          // whether post_node[p] is a tip
};

// Reads and checks the record (tree/record_reader.h, lengths finite and
// non-negative); throws std::runtime_error with the message of the first
// failed check.
LambdaTree read_lambda_tree(const tree::Record& record);
// The lambda layout of a native tree already read or built; fails only when
// a root distance exceeds the largest double.
LambdaTree lambda_tree(tree::Tree tree);

// Largest admissible lambda: on a tree ultrametric to 2^-26, the smallest
// ratio of a tip's root distance to its parent's (over parents with a
// positive root distance), the point where the shortest terminal edge
// shrinks to zero, when finite and positive; otherwise 1. `distance` holds
// the root distance of every node; the bound is computed in its precision T
// (the lambda fits read extended-precision distances, the clade scan the
// double ones of the tree core) and rounded to double.
template <typename T>
double tree_boundary(const tree::Tree& tree, const std::vector<T>& distance) {
    T h_min = std::numeric_limits<T>::infinity();
    T h_max = -std::numeric_limits<T>::infinity();
    for (int v = 0; v < tree.n_tip; ++v) {
        h_min = std::min(h_min, distance[v]);
        h_max = std::max(h_max, distance[v]);
    }
    const T ultrametric_tol = std::ldexp(T(1), -26);
    if (std::isfinite(h_max) && h_max > T(0) && (h_max - h_min) / h_max <= ultrametric_tol) {
        T r = std::numeric_limits<T>::infinity();
        for (int v = 0; v < tree.n_tip; ++v) {
            const T parent_height = distance[tree.parent[v]];
            if (parent_height > T(0)) r = std::min(r, distance[v] / parent_height);
        }
        if (std::isfinite(r) && r > T(0)) return static_cast<double>(r);
    }
    return 1.0;
}

inline double tree_boundary(const LambdaTree& tree) { return tree_boundary(tree, tree.root_distance); }

}  // namespace tarnwick::lambda

#endif
