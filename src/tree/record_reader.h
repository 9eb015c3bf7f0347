// The lenient reader of the compiled tree record, shared by the batch K and
// lambda tree routines: counts, an optional root, the child lists under any
// of their alias names with 0- or 1-based offsets and child ids, the branch
// lengths, then the parent links and a depth-first walk rebuilt here.
// Each caller hands in its policy (which lengths it rejects, and where) and
// keeps its own messages for those checks; the rest are common.
//
// Index convention: everything returned is 0-based (tips 0..n_tip-1,
// internal nodes n_tip..n_total-1, the root's parent -1).
#ifndef TARNWICK_TREE_RECORD_READER_H
#define TARNWICK_TREE_RECORD_READER_H

#include <utility>
#include <vector>

#include "tree/record.h"

namespace tarnwick::tree {

struct RecordTree {
    int n_tip = 0;
    int n_total = 0;
    int root = -1;
    std::vector<int> parent;         // -1 for the root
    std::vector<int> child_ptr;      // n_total + 1 offsets into children
    std::vector<int> children;       // n_total - 1 child ids, grouped by parent
    std::vector<int> preorder;       // root first, children in list order
    std::vector<int> postorder;      // root last
    std::vector<double> branch_length;
};

struct ReaderPolicy {
    // Message for a non-finite length (and a negative one when
    // `negative_lengths_invalid`), checked as the lengths are read.
    const char* invalid_length = nullptr;
    bool negative_lengths_invalid = false;
    // A whole-number double of -2^31 counts as an integer (R's integer range
    // read inclusively).
    bool int_min_is_integer = false;
    // A declared root below 0 counts as no declared root (found from the
    // child lists instead).
    bool negative_root_is_absent = false;
    // The root-has-a-parent check runs as each parent is linked rather than
    // after all of them.
    bool root_parent_while_linking = false;
    // When set, every non-root length must be positive; checked after the
    // links, before the walk.
    const char* nonpositive_branch = nullptr;
};

// Throws std::runtime_error with the message of the first failed check.
RecordTree read_tree_record(const Record& record, const ReaderPolicy& policy);

// Moves the counts, links and traversals into a subsystem's tree type (the
// branch lengths are left to the caller, whose field names differ).
template <class T>
void move_topology(RecordTree& from, T& to) {
    to.n_tip = from.n_tip;
    to.n_total = from.n_total;
    to.root = from.root;
    to.parent = std::move(from.parent);
    to.child_ptr = std::move(from.child_ptr);
    to.children = std::move(from.children);
    to.preorder = std::move(from.preorder);
    to.postorder = std::move(from.postorder);
}

}  // namespace tarnwick::tree

#endif
