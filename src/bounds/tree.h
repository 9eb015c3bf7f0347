// The interval pruning tree: a strictly binary, positive-branch view of a
// compiled tree on which verified discrete-trait log-likelihoods are
// computed. Branches are grouped by distinct length, so one transition
// enclosure serves every branch of that length, and Felsenstein's pruning
// runs over interval transition matrices with a power-of-two rescaling at
// every internal node (the removed exponents are added back as
// scale * ln 2 at the root).
//
// It is the native tree (tree::Tree) with the pruning's layout added: the
// record's fields are read without the record reader's checks, and a
// malformed record fails here, with the messages the bound routines
// document ("invalid nuisance ..."); the native tree is built from the
// fields once they pass (each parent's two children in preorder), and the
// branches are numbered by distinct length.
//
// Index convention: every index (root, preorder, parent, children, tips of
// a pattern matrix, node-major partials) is 0-based, the root's parent -1.
// Pattern matrices are R's column-major integer storage: states 1..k, NA as
// INT_MIN.
#ifndef TARNWICK_BOUNDS_TREE_H
#define TARNWICK_BOUNDS_TREE_H

#include <cstdint>
#include <vector>

#include "core/host.h"
#include "tree/tree.h"
#include "bounds/interval.h"

namespace tarnwick::bounds {

// The fields of a compiled tree record that the bound routines read.
// Missing or malformed record fields arrive as values that fail the checks
// (negative counts, empty vectors, out-of-range ids).
// Ids are 0-based, the root's parent -1.
struct TreeFields {
    int n_tip = -1;
    int n_total = -1;
    int root = -1;  // 0-based
    std::vector<int> preorder;
    std::vector<int> parent;
    std::vector<double> branch_length;
};

// Numbers the distinct branch lengths of `nodes` (0-based ids) 0, 1, ... in
// ascending order (exact equality) and writes each node's number into
// `branch_class`; returns the distinct lengths. Sorts `nodes` by length.
std::vector<double> number_branch_classes(std::vector<int>& nodes,
                                          const std::vector<double>& length,
                                          std::vector<int>& branch_class);

// One k x k row-major interval transition matrix per branch-length class.
using Bank = std::vector<std::vector<I>>;

// Column-major integer matrix viewed in place.
struct PatternView {
    const int* data = nullptr;
    int nrow = 0;
    int ncol = 0;
};

class Tree;

// Each distinct (node, subtree pattern) of a set of pattern columns once.
// Entries are in reverse preorder of their nodes (children before parents)
// and, at one node, in column order; an internal entry names the entries of
// its two children, a tip entry its state. Patterns that agree on a subtree
// share its entry, so a pruning pass over the plan computes every distinct
// subtree message once and gives each column the values that pruning it
// alone would give. Low-rate banks share most subtrees below the root.
struct SubtreePlan {
    // With more than max_entries entries the plan gives up: complete is
    // false and it holds no entries (the caller prunes column by column).
    SubtreePlan(const Tree& tree, const PatternView& patterns,
                std::size_t max_entries = static_cast<std::size_t>(INT32_MAX));
    bool complete = true;

    struct Entry {
        int node;
        int first;   // entries of the children (child(node, 0), child(node, 1)); -1 at a tip
        int state;   // tip state 1..k, 0 for NA; 0 at an internal node
        int second;
    };
    std::vector<Entry> entries;
    std::vector<int> root_entry;         // per pattern column
    std::int64_t distinct_messages = 0;  // internal entries
    std::int64_t visits_without_reuse = 0;
};

class Tree : public tarnwick::tree::Tree {
public:
    Tree(const TreeFields& fields, int n_states);

    // Child i (0 or 1) of internal node a.
    int child(int a, int i) const { return children[child_ptr[a] + i]; }

    // Enclosure of the natural-log likelihood of each pattern column under
    // `transitions`, with a uniform root distribution. Polls `interrupt`
    // before every 32nd column.
    std::vector<I> likelihood(const PatternView& patterns, const Bank& transitions, bool sharpen,
                              tarnwick::Interrupt& interrupt);
    // The same enclosures for the plan's pattern columns, each distinct
    // subtree pruned once. Polls `interrupt` before every 256th entry.
    std::vector<I> likelihood(const SubtreePlan& plan, const Bank& transitions, bool sharpen,
                              tarnwick::Interrupt& interrupt);

    // n_tip rows and every entry NA or in 1..k, else the patterns' messages.
    void check_patterns(const PatternView& patterns) const;

    int n_states = 0;
    double total_length = 0.0;
    std::vector<double> lengths;  // the distinct branch lengths, ascending
    std::vector<int> branch_class;
    std::vector<I> partial;
    std::vector<std::int64_t> scale;

private:
    void prepare_messages(const Bank& transitions, bool sharpen);
    I column_likelihood(const int* states, const Bank& transitions);
    // Partials of internal node a (k intervals at pa, exponent in *sa) from
    // its children: a tip child sends the prepared message of its state, an
    // internal child its partials pc[] and exponent sc[]; then rescaled.
    void prune_node(int a, const int* tip_state, const I* const* pc, const std::int64_t* sc,
                    const Bank& transitions, I* pa, std::int64_t* sa) const;
    I root_log_likelihood(const I* pr, std::int64_t scale_root) const;

    // Per call: whether each bank row (class c, parent state x at c k + x)
    // takes the sharpened dot product, and the message that a tip sends up
    // a branch of class c, which depends only on its state s (0 for NA):
    // k intervals at (c (k + 1) + s) k.
    std::vector<char> row_sharpens_;
    std::vector<I> tip_message_;
};

}  // namespace tarnwick::bounds

#endif
