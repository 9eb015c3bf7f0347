// The lambda tree from the lenient record reader and its postorder layout.
// Everything is 0-based.
#include "lambda/tree_reader.h"
#include "core/fail.h"

#include "tree/record_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick::lambda {

namespace {


// Walks the preorder so that each parent's distance is set before its children's. The root stays 0
// and sums run in ext_t. For example, root to a of length 1.5 gives 1.5, and a to b of length 2
// then gives 3.5.
void root_distances(LambdaTree& t) {
    const ext_t largest = std::numeric_limits<double>::max();
    t.root_distance.assign(t.n_total, 0.0L);
    for (int v : t.preorder) {
        if (v == t.root) continue;
        const ext_t d = static_cast<ext_t>(t.branch_length[v]) + t.root_distance[t.parent[v]];
        // The negated test also rejects NaN, as well as negative sums and sums above the largest
        // double.
        if (!(d >= 0.0L && d <= largest)) fail("compiled_tree root distances are not finite.");
        t.root_distance[v] = d;
    }
}

// Stores the tree in postorder positions, so that the pruning passes run
// through memory in order instead of jumping between node ids.
void postorder_layout(LambdaTree& t) {
    const int n = t.n_total;
    std::vector<int> position(n);
    // Inverts the postorder permutation: postorder [2,0,1] gives position[2]=0, position[0]=1 and
    // position[1]=2.
    for (int p = 0; p < n; ++p) position[t.postorder[p]] = p;
    t.post_node = t.postorder;
    t.post_child_ptr.assign(n + 1, 0);
    t.post_children.clear();
    t.post_children.reserve(t.children.size());
    t.post_branch.resize(n);
    t.post_distance.resize(n);
    t.post_tip.resize(n);
    for (int p = 0; p < n; ++p) {
        const int u = t.post_node[p];
        // Child node ids become positions, and since postorder puts children first these are all
        // below p.
        for (int i = t.first_child(u); i < t.end_child(u); ++i) {
            t.post_children.push_back(position[t.children[i]]);
        }
        // The offsets accumulate in order from post_child_ptr[0]=0, and a tip adds no children, so
        // ptr[p+1]=ptr[p].
        t.post_child_ptr[p + 1] = static_cast<int>(t.post_children.size());
        t.post_branch[p] = t.branch_length[u];
        t.post_distance[p] = t.root_distance[u];
        t.post_tip[p] = t.is_tip(u);
    }
}

}  // namespace

LambdaTree read_lambda_tree(const tree::Record& record) {
    tree::ReaderPolicy policy;
    policy.invalid_length = "compiled_tree branch_length_by_node must contain finite non-negative values.";
    policy.negative_lengths_invalid = true;
    policy.int_min_is_integer = true;
    return lambda_tree(tree::read_tree_record(record, policy));
}

LambdaTree lambda_tree(tree::Tree tree) {
    LambdaTree t;
    // Moves the read tree into the base part. root_distances must run before postorder_layout,
    // because the layout copies root_distance.
    static_cast<tree::Tree&>(t) = std::move(tree);
    root_distances(t);
    postorder_layout(t);
    return t;
}

}  // namespace tarnwick::lambda
