// Root distances of the native tree, and the tree built from checked parent
// links. Index convention: see tree/tree.h.
#include "tree/tree.h"

#include <utility>

namespace tarnwick::tree {

std::vector<double> root_distances(const Tree& t) {
    std::vector<double> d(static_cast<std::size_t>(t.n_total), 0.0);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        const int v = t.preorder[k];
        d[v] = d[t.parent[v]] + t.branch_length[v];
    }
    return d;
}

Tree tree_from_parents(int n_tip, std::vector<int> preorder, std::vector<int> parent,
                       std::vector<double> branch_length) {
    Tree t;
    t.n_tip = n_tip;
    t.n_total = static_cast<int>(preorder.size());
    t.root = t.n_total > 0 ? preorder[0] : -1;
    t.preorder = std::move(preorder);
    t.parent = std::move(parent);
    t.branch_length = std::move(branch_length);
    // Child lists in compressed form, each parent's children in preorder.
    t.child_ptr.assign(static_cast<std::size_t>(t.n_total) + 1, 0);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) ++t.child_ptr[t.parent[t.preorder[k]] + 1];
    for (int v = 0; v < t.n_total; ++v) t.child_ptr[v + 1] += t.child_ptr[v];
    t.children.assign(t.preorder.empty() ? 0 : t.preorder.size() - 1, 0);
    std::vector<int> fill(t.child_ptr.begin(), t.child_ptr.end() - 1);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        const int v = t.preorder[k];
        t.children[fill[t.parent[v]]++] = v;
    }
    t.postorder.reserve(t.preorder.size());
    if (t.root >= 0) depth_first(t, nullptr, t.postorder);
    return t;
}

void depth_first(const Tree& t, std::vector<int>* pre, std::vector<int>& post) {
    // (node, next child position in `children`) on an explicit stack, so
    // that deep (caterpillar) trees cannot exhaust the call stack.
    std::vector<std::pair<int, int>> stack;
    stack.emplace_back(t.root, t.first_child(t.root));
    if (pre) pre->push_back(t.root);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next == t.end_child(node)) {
            post.push_back(node);
            stack.pop_back();
            continue;
        }
        const int child = t.children[next++];
        if (pre) pre->push_back(child);
        stack.emplace_back(child, t.first_child(child));
    }
}

}  // namespace tarnwick::tree
