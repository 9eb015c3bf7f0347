// Lenient reader of the compiled tree record and the tree boundary of lambda.
// Offsets and child ids are accepted 0- or 1-based and stored 0-based.
#include "lambda/tree_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick::lambda {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool numeric_storage(const VectorInput& x) {
    return x.storage == Storage::integer || x.storage == Storage::real;
}

// Element i as a double; integer NA becomes NaN.
double element(const VectorInput& x, std::size_t i) {
    if (x.storage == Storage::integer) {
        const int v = x.ints[i];
        return v == std::numeric_limits<int>::min() ? std::nan("") : static_cast<double>(v);
    }
    return x.reals[i];
}

bool whole_int32(double v) {
    return std::isfinite(v) && std::floor(v) == v && v >= -2147483648.0 && v <= 2147483647.0;
}

// A scalar count or id: label + " must be a single numeric value." /
// " must be finite." / " must be an integer >= 1." (or " must be an integer."
// when there is no lower limit).
int read_scalar(const VectorInput& x, const std::string& label, bool at_least_one) {
    if (!numeric_storage(x) || x.length != 1) fail(label + " must be a single numeric value.");
    const double v = element(x, 0);
    if (!std::isfinite(v)) fail(label + " must be finite.");
    if (!whole_int32(v) || (at_least_one && v < 1.0)) {
        fail(label + " must be an integer" + (at_least_one ? " >= 1." : "."));
    }
    return static_cast<int>(v);
}

std::vector<int> read_ids(const VectorInput& x, std::size_t length, const std::string& label) {
    if (!numeric_storage(x) || x.length != length) fail(label + " has an incompatible length or type.");
    std::vector<int> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double v = element(x, i);
        if (!whole_int32(v)) fail(label + " must contain integer values.");
        out[i] = static_cast<int>(v);
    }
    return out;
}

void read_topology(const TreeRecordView& record, LambdaTree& t) {
    if (!record.child_ptr || !record.children) {
        fail("compiled_tree must contain CSR child_ptr and children arrays.");
    }
    const int n = t.n_total;
    t.child_ptr = read_ids(*record.child_ptr, static_cast<std::size_t>(n) + 1,
                           "compiled_tree child_ptr");
    t.children = read_ids(*record.children, static_cast<std::size_t>(n) - 1,
                          "compiled_tree children");

    const int first = t.child_ptr.front();
    const int last = t.child_ptr.back();
    if (!((first == 0 && last == n - 1) || (first == 1 && last == n))) {
        fail("compiled_tree child_ptr must be a contiguous CSR offset array.");
    }
    for (int i = 0; i <= n; ++i) {
        t.child_ptr[i] -= first;
        if (t.child_ptr[i] < 0 || t.child_ptr[i] > n - 1 ||
            (i > 0 && t.child_ptr[i] < t.child_ptr[i - 1])) {
            fail("compiled_tree child_ptr is not monotone and in range.");
        }
    }

    bool zero_based = false;
    for (int c : t.children) zero_based = zero_based || c == 0;
    for (int& c : t.children) {
        if (!zero_based) --c;
        if (c < 0 || c > n - 1) fail("compiled_tree children contain an out-of-range node.");
    }
}

void read_branch_lengths(const TreeRecordView& record, LambdaTree& t) {
    if (!record.branch_length) fail("compiled_tree must contain branch_length_by_node.");
    const VectorInput& b = *record.branch_length;
    const std::string label = "compiled_tree branch_length_by_node";
    if (!numeric_storage(b) || b.length != static_cast<std::size_t>(t.n_total)) {
        fail(label + " has an incompatible length or type.");
    }
    t.branch_length.resize(t.n_total);
    for (int v = 0; v < t.n_total; ++v) {
        const double x = element(b, v);
        if (!std::isfinite(x) || x < 0.0) fail(label + " must contain finite non-negative values.");
        t.branch_length[v] = x;
    }
}

void find_root(const std::optional<int>& declared, LambdaTree& t) {
    if (declared) {
        // 1-based ids from 1 on; 0 (and below) taken as given.
        t.root = *declared >= 1 ? *declared - 1 : *declared;
    } else {
        std::vector<int> count(t.n_total, 0);
        for (int c : t.children) ++count[c];
        t.root = -1;
        for (int v = 0; v < t.n_total; ++v) {
            if (count[v] != 0) continue;
            if (t.root >= 0) fail("compiled_tree must have exactly one root.");
            t.root = v;
        }
    }
    if (t.root < t.n_tip || t.root >= t.n_total) fail("compiled_tree root must be an internal node.");
}

void link_parents(LambdaTree& t) {
    t.parent.assign(t.n_total, -1);
    for (int u = 0; u < t.n_total; ++u) {
        for (int i = t.first_child(u); i < t.end_child(u); ++i) {
            const int c = t.children[i];
            if (t.parent[c] != -1) fail("compiled_tree has a child with more than one parent.");
            t.parent[c] = u;
        }
    }
    if (t.parent[t.root] != -1) fail("compiled_tree root must have no parent.");
    for (int u = 0; u < t.n_total; ++u) {
        const bool has_children = t.end_child(u) > t.first_child(u);
        if (t.is_tip(u) && has_children) fail("tip nodes must not have children in compiled_tree.");
        if (!t.is_tip(u) && !has_children) fail("internal nodes must have at least one child.");
        if (u != t.root && t.parent[u] == -1) fail("compiled_tree is disconnected from its root.");
    }
}

// Iterative depth-first walk; children are visited in child-list order.
void walk(LambdaTree& t) {
    t.preorder.clear();
    t.postorder.clear();
    t.preorder.reserve(t.n_total);
    t.postorder.reserve(t.n_total);
    std::vector<char> seen(t.n_total, 0);
    std::vector<std::pair<int, int>> stack;  // node, next child position
    stack.emplace_back(t.root, t.first_child(t.root));
    seen[t.root] = 1;
    t.preorder.push_back(t.root);
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second < t.end_child(top.first)) {
            const int c = t.children[top.second++];
            if (seen[c]) fail("compiled_tree is disconnected from its root.");
            seen[c] = 1;
            t.preorder.push_back(c);
            stack.emplace_back(c, t.first_child(c));
        } else {
            t.postorder.push_back(top.first);
            stack.pop_back();
        }
    }
    if (static_cast<int>(t.preorder.size()) != t.n_total) {
        fail("compiled_tree is disconnected from its root.");
    }
}

void root_distances(LambdaTree& t) {
    const ext_t largest = std::numeric_limits<double>::max();
    t.root_distance.assign(t.n_total, 0.0L);
    for (int v : t.preorder) {
        if (v == t.root) continue;
        const ext_t d = static_cast<ext_t>(t.branch_length[v]) + t.root_distance[t.parent[v]];
        if (!(d >= 0.0L && d <= largest)) fail("compiled_tree root distances are not finite.");
        t.root_distance[v] = d;
    }
}

// Stores the tree in postorder positions, so that the pruning passes run
// through memory in order instead of jumping between node ids.
void postorder_layout(LambdaTree& t) {
    const int n = t.n_total;
    std::vector<int> position(n);
    for (int p = 0; p < n; ++p) position[t.postorder[p]] = p;
    t.post_node = t.postorder;
    t.post_child_ptr.assign(n + 1, 0);
    t.post_children.clear();
    t.post_children.reserve(t.children.size());
    t.post_branch.resize(n);
    t.post_distance.resize(n);
    for (int p = 0; p < n; ++p) {
        const int u = t.post_node[p];
        for (int i = t.first_child(u); i < t.end_child(u); ++i) {
            t.post_children.push_back(position[t.children[i]]);
        }
        t.post_child_ptr[p + 1] = static_cast<int>(t.post_children.size());
        t.post_branch[p] = t.branch_length[u];
        t.post_distance[p] = t.root_distance[u];
    }
}

}  // namespace

LambdaTree read_lambda_tree(const TreeRecordView& record) {
    if (!record.n_tip || !record.n_total) fail("compiled_tree must contain n_tip and n_total.");
    LambdaTree t;
    t.n_tip = read_scalar(*record.n_tip, "compiled_tree$n_tip", true);
    t.n_total = read_scalar(*record.n_total, "compiled_tree$n_total", true);
    if (t.n_tip < 2 || t.n_tip >= t.n_total) {
        fail("compiled_tree must contain at least two tips and one internal node.");
    }
    // The root is read before the arrays, so that its own messages come first.
    std::optional<int> declared_root;
    if (record.root) declared_root = read_scalar(*record.root, "compiled_tree$root", false);
    read_topology(record, t);
    read_branch_lengths(record, t);
    find_root(declared_root, t);
    link_parents(t);
    walk(t);
    root_distances(t);
    postorder_layout(t);
    return t;
}

double tree_boundary(const LambdaTree& t) {
    ext_t h_min = std::numeric_limits<ext_t>::infinity();
    ext_t h_max = -std::numeric_limits<ext_t>::infinity();
    for (int v = 0; v < t.n_tip; ++v) {
        h_min = std::min(h_min, t.root_distance[v]);
        h_max = std::max(h_max, t.root_distance[v]);
    }
    const ext_t ultrametric_tol = std::ldexp(1.0L, -26);
    if (std::isfinite(h_max) && h_max > 0.0L && (h_max - h_min) / h_max <= ultrametric_tol) {
        ext_t r = std::numeric_limits<ext_t>::infinity();
        for (int v = 0; v < t.n_tip; ++v) {
            const ext_t parent_height = t.root_distance[t.parent[v]];
            if (parent_height > 0.0L) r = std::min(r, t.root_distance[v] / parent_height);
        }
        if (std::isfinite(r) && r > 0.0L) return static_cast<double>(r);
    }
    return 1.0;
}

}  // namespace tarnwick::lambda
