// Root distances of the native tree. Index convention: see tree/tree.h.
#include "tree/tree.h"

namespace tarnwick::tree {

std::vector<double> root_distances(const Tree& t) {
    std::vector<double> d(static_cast<std::size_t>(t.n_total), 0.0);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        const int v = t.preorder[k];
        d[v] = d[t.parent[v]] + t.branch_length[v];
    }
    return d;
}

}  // namespace tarnwick::tree
