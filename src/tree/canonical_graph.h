// Canonical graph of a rooted tree: a description that depends only on the
// topology, the tip ranking and the branch lengths, not on the order of the
// edge rows, the numbers given to internal nodes or the order of children.
// Children are ordered by the smallest tip rank below them; internal nodes are
// renumbered in the preorder that this ordering induces; every node gets a
// descriptor that refers only to its children's descriptors.
//
// Index convention: a node's *index* is its 1-based position among the nodes
// (tips 1..n_tip keep their ids; internal nodes follow in order of first
// appearance in the parent column, then the child column). Arrays here are
// 0-based by position (node index k at position k - 1), and every value they
// hold is a 1-based index, rank or edge row as R sees it; 0 means "none".
#ifndef TARNWICK_TREE_CANONICAL_GRAPH_H
#define TARNWICK_TREE_CANONICAL_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::tree {

struct CanonicalInput {
    const int* edge = nullptr;       // column-major (parent, child); NA is INT_MIN
    std::int64_t edge_rows = 0;
    std::int64_t edge_cols = 0;
    std::size_t edge_length_size = 0;
    const int* tip_order = nullptr;  // tip index at each rank
    std::size_t tip_order_size = 0;
    int n_tip = 0;
    int n_node = 0;
};

struct CanonicalGraph {
    int n_tip = 0;
    int n_node = 0;
    int n_total = 0;
    int n_edge = 0;
    int root = 0;                            // index of the root
    std::vector<double> node_ids;            // by index: id from `edge`
    std::vector<int> parent_idx;             // by edge row
    std::vector<int> child_idx;              // by edge row
    std::vector<int> child_ptr;              // n_total + 1 zero-based offsets
    std::vector<int> children;               // grouped by parent, edge-row order
    std::vector<int> ordered_children;       // same layout, by ascending min_tip_rank
    std::vector<int> tip_rank;               // by tip
    std::vector<int> min_tip_rank;           // by index
    std::vector<int> canonical_id;           // by index
    std::vector<int> parent_for_child;       // by index; 0 for the root
    std::vector<int> descriptor_id;          // by index
    std::vector<int> descriptor_node;        // index of the node with descriptor id k
    std::vector<int> postorder;
    std::vector<int> canonical_preorder;
    std::vector<int> canonical_postorder;
    std::vector<int> edge_row_for_child;     // by index; 0 for the root
    int explicit_stack_peak = 0;

    bool is_tip(int index) const { return index <= n_tip; }
    int child_begin(int index) const { return child_ptr[index - 1]; }
    int child_end(int index) const { return child_ptr[index]; }
};

// Prefix carried by every failure message of the canonical graph.
extern const char* const canonical_message_prefix;

// Validates the tree and builds its canonical graph; the first failed check
// throws std::runtime_error with the prefixed message. Branch lengths are not
// read here: they are copied by edge row (`edge_row_for_child`).
CanonicalGraph build_canonical_graph(const CanonicalInput& in);

}  // namespace tarnwick::tree

#endif
