/*
 * Turns a compiled tree record into the 0-based native Tree, by the canonical or the lenient
 * reading that ReaderPolicy selects. The lenient path reads the counts, an optional root, the
 * topology and the lengths. It then finds or checks the root, links parents, validates the shape,
 * and walks the tree to build preorder and postorder; each step relies on ranges checked by the
 * one before. The canonical path reads every stored array, shifts ids to 0-based and checks the
 * ranges that later passes index. Reading stops at the first failed check.
 */
#include "tree/record_reader.h"
#include "core/fail.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick::tree {

namespace {


// With int_min_is_integer the accepted range is -2^31..2^31-1 inclusive; otherwise -2^31 is
// rejected, as in is_int32.
bool whole_int32(double v, const ReaderPolicy& policy) {
    if (policy.int_min_is_integer) {
        return std::isfinite(v) && std::floor(v) == v && v >= -2147483648.0 && v <= 2147483647.0;
    }
    return is_int32(v);
}

// A count or id given as one number: label + " must be a single numeric
// value." / " must be finite." / " must be an integer >= 1." (" must be an
// integer." without the lower limit).
int read_scalar(const Field& x, const std::string& label, bool at_least_one, const ReaderPolicy& policy) {
    if (!x.numeric() || x.length != 1) fail(label + " must be a single numeric value.");
    const double v = x.at(0);
    if (!std::isfinite(v)) fail(label + " must be finite.");
    // Example: 0 passes for the root, which has no lower limit, but fails for n_tip with " must be
    // an integer >= 1."; 2.5 fails both.
    if (!whole_int32(v, policy) || (at_least_one && v < 1.0)) {
        fail(label + " must be an integer" + (at_least_one ? " >= 1." : "."));
    }
    return static_cast<int>(v);
}

// Finiteness is folded into the integer check, so NaN or Inf gives " must contain integer values."
std::vector<int> read_ids(const Field& x, std::size_t length, const std::string& label, const ReaderPolicy& policy) {
    if (!x.numeric() || x.length != length) fail(label + " has an incompatible length or type.");
    std::vector<int> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double v = x.at(i);
        if (!whole_int32(v, policy)) fail(label + " must contain integer values.");
        out[i] = static_cast<int>(v);
    }
    return out;
}

// Returns the first non-NULL field among the alias names, taken in the order given.
const Field* first_of(const Record& record, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const Field* f = record.find(name)) return f;
    }
    return nullptr;
}

void read_topology(const Record& record, Tree& t, const ReaderPolicy& policy) {
    const Field* offsets = first_of(record, {"child_ptr", "children_ptr", "children_offset"});
    const Field* kids = record.find("children");
    if (!offsets || !kids) fail("compiled_tree must contain CSR child_ptr and children arrays.");
    const int n = t.n_total;
    // CSR layout: n_total + 1 offsets and n_total - 1 child ids, one for each non-root node.
    t.child_ptr = read_ids(*offsets, static_cast<std::size_t>(n) + 1, "compiled_tree child_ptr", policy);
    t.children = read_ids(*kids, static_cast<std::size_t>(n) - 1, "compiled_tree children", policy);

    const int first = t.child_ptr.front();
    const int last = t.child_ptr.back();
    // Offsets may be 0-based (first 0, last n-1) or 1-based (first 1, last n). For n = 5 the ends
    // must be 0..4 or 1..5. Subtracting `first` below makes both 0-based.
    if (!((first == 0 && last == n - 1) || (first == 1 && last == n))) {
        fail("compiled_tree child_ptr must be a contiguous CSR offset array.");
    }
    for (int i = 0; i <= n; ++i) {
        t.child_ptr[i] -= first;
        // After the shift each offset lies in 0..n-1 and never decreases, so every child range is
        // a valid slice of `children`.
        if (t.child_ptr[i] < 0 || t.child_ptr[i] > n - 1 || (i > 0 && t.child_ptr[i] < t.child_ptr[i - 1])) {
            fail("compiled_tree child_ptr is not monotone and in range.");
        }
    }

    // Child ids are 0-based exactly when one of them is 0.
    bool zero_based = false;
    // Example: children {1,2,3} contain no 0 and become {0,1,2}, while {0,2,3} are kept. A 1-based
    // list cannot contain 0, so any 0 decides the base.
    for (int c : t.children) zero_based = zero_based || c == 0;
    for (int& c : t.children) {
        if (!zero_based) --c;
        if (c < 0 || c > n - 1) fail("compiled_tree children contain an out-of-range node.");
    }
}

void read_branch_lengths(const Record& record, Tree& t, const ReaderPolicy& policy) {
    const Field* b = first_of(record, {"branch_length_by_node", "branch_length"});
    if (!b) fail("compiled_tree must contain branch_length_by_node.");
    if (!b->numeric() || b->length != static_cast<std::size_t>(t.n_total)) {
        fail("compiled_tree branch_length_by_node has an incompatible length or type.");
    }
    t.branch_length.resize(t.n_total);
    for (int v = 0; v < t.n_total; ++v) {
        const double x = b->at(v);
        // A NaN or infinite length always fails with the caller's invalid_length message; a
        // negative one fails only under negative_lengths_invalid.
        if (!std::isfinite(x) || (policy.negative_lengths_invalid && x < 0.0)) fail(policy.invalid_length);
        t.branch_length[v] = x;
    }
}

// `declared` says whether the record's root is used. Otherwise the root is the one node that no
// child entry names.
void find_root(bool declared, int root, Tree& t) {
    if (declared) {
        // 1-based ids from 1 on; 0 (and below) taken as given.
        t.root = root >= 1 ? root - 1 : root;
    } else {
        // n_total - 1 children among n_total nodes: at least one is nobody's child.
        std::vector<int> count(t.n_total, 0);
        for (int c : t.children) ++count[c];
        t.root = -1;
        for (int v = 0; v < t.n_total; ++v) {
            if (count[v] != 0) continue;
            // A second node that no entry names fails here. Children are range-checked already, so
            // `count` is indexed within n_total.
            if (t.root >= 0) fail("compiled_tree must have exactly one root.");
            t.root = v;
        }
    }
    // A declared root of 0 or below is kept as given. That puts it below n_tip, which is at least
    // 2, so it fails here.
    if (t.root < t.n_tip || t.root >= t.n_total) fail("compiled_tree root must be an internal node.");
}

// Needs find_root first. Each child entry sets one parent and a repeat fails, so the n_total - 1
// entries give distinct nodes a parent and leave exactly one node without one.
void link_parents(Tree& t, const ReaderPolicy& policy) {
    const char* root_parent = "compiled_tree root must have no parent.";
    t.parent.assign(t.n_total, -1);
    for (int u = 0; u < t.n_total; ++u) {
        for (int i = t.child_ptr[u]; i < t.child_ptr[u + 1]; ++i) {
            const int c = t.children[i];
            if (t.parent[c] != -1) fail("compiled_tree has a child with more than one parent.");
            if (policy.root_parent_while_linking && c == t.root) fail(root_parent);
            t.parent[c] = u;
        }
    }
    // If the root got a parent, the parentless node is some other node. Without
    // root_parent_while_linking this is caught only here, after all links.
    if (t.parent[t.root] != -1) fail(root_parent);
    for (int u = 0; u < t.n_total; ++u) {
        const bool has_children = t.child_ptr[u + 1] > t.child_ptr[u];
        const bool tip = u < t.n_tip;
        if (tip && has_children) fail("tip nodes must not have children in compiled_tree.");
        if (!tip && !has_children) fail("internal nodes must have at least one child.");
        // Ids below n_tip must be leaves and the others must have children, so the shape matches
        // the tip/internal numbering.
        if (u != t.root && t.parent[u] == -1) fail("compiled_tree is disconnected from its root.");
    }
    // The root's own length is not checked; all other lengths must be strictly positive.
    if (policy.nonpositive_branch) {
        for (int v = 0; v < t.n_total; ++v) {
            if (v != t.root && !(t.branch_length[v] > 0)) fail(policy.nonpositive_branch);
        }
    }
}

// Iterative depth-first walk; children are visited in child-list order.
void walk(Tree& t) {
    // `seen` and the final size check catch nodes the walk from the root cannot reach, such as a
    // cycle among nodes that each have a parent.
    t.preorder.reserve(t.n_total);
    t.postorder.reserve(t.n_total);
    std::vector<char> seen(t.n_total, 0);
    std::vector<std::pair<int, int>> stack;  // node, next child position
    stack.emplace_back(t.root, t.child_ptr[t.root]);
    seen[t.root] = 1;
    t.preorder.push_back(t.root);
    while (!stack.empty()) {
        auto& top = stack.back();
        // Each stack entry keeps the position of its next child. A node goes to postorder once
        // that position reaches the end of its range.
        if (top.second < t.child_ptr[top.first + 1]) {
            const int c = t.children[top.second++];
            if (seen[c]) fail("compiled_tree is disconnected from its root.");
            seen[c] = 1;
            t.preorder.push_back(c);
            stack.emplace_back(c, t.child_ptr[c]);
        } else {
            t.postorder.push_back(top.first);
            stack.pop_back();
        }
    }
    if (static_cast<int>(t.preorder.size()) != t.n_total) fail("compiled_tree is disconnected from its root.");
}


// 1-based node ids to 0-based, each in 1..n_total.
void to_zero_based(std::vector<int>& ids, int n_total) {
    for (int& v : ids) {
        if (v < 1 || v > n_total) fail("compiled_tree traversal arrays contain invalid node ids.");
        --v;
    }
}

// All nine fields must be present and non-NULL before any is read, which lets `field` dereference
// the result of find.
Tree read_canonical(const Record& record, const ReaderPolicy& policy) {
    static const char* const required[] = {"n_tip",    "n_total",  "root",
                                           "parent",   "child_ptr", "children",
                                           "preorder", "postorder", "branch_length_by_node"};
    for (const char* name : required) {
        if (!has(record, name)) fail("compiled_tree is missing canonical tree-core fields.");
    }
    const auto field = [&record](const char* name) -> const Field& { return *record.find(name); };

    Tree t;
    t.n_tip = scalar_int(field("n_tip"), "compiled_tree$n_tip", 2);
    // n_tip must be at least 2, and n_total must exceed n_tip, which leaves at least one internal
    // node.
    t.n_total = scalar_int(field("n_total"), "compiled_tree$n_total", 1LL + t.n_tip);
    // The stored root is 1-based and at least 1.
    t.root = scalar_int(field("root"), "compiled_tree$root", 1) - 1;
    if (t.root < t.n_tip || t.root >= t.n_total) fail("compiled_tree$root must be an internal node.");

    const int n = t.n_total;
    const auto len = [](long long k) { return static_cast<std::size_t>(k); };
    t.parent = ints(field("parent"), len(n), "compiled_tree$parent");
    t.child_ptr = ints(field("child_ptr"), len(n) + 1, "compiled_tree$child_ptr");
    t.children = ints(field("children"), len(n) - 1, "compiled_tree$children");
    t.preorder = ints(field("preorder"), len(n), "compiled_tree$preorder");
    t.postorder = ints(field("postorder"), len(n), "compiled_tree$postorder");
    t.branch_length = doubles(field("branch_length_by_node"), len(n), "compiled_tree$branch_length_by_node");

    to_zero_based(t.preorder, n);
    to_zero_based(t.postorder, n);
    // A parent of 0 (none) becomes -1; out-of-range parents are caught below.
    for (int& p : t.parent) p = p == 0 ? -1 : p - 1;

    // Canonical offsets are only 1-based: first 1 and last n, which become 0 and n-1 after the
    // shift below.
    if (t.child_ptr.front() != 1 || t.child_ptr.back() != n) {
        fail("compiled_tree$child_ptr must use the canonical 1-based offsets.");
    }
    for (std::size_t i = 0; i < t.child_ptr.size(); ++i) {
        int& offset = t.child_ptr[i];
        --offset;
        if (offset < 0 || offset >= n || (i > 0 && offset < t.child_ptr[i - 1])) {
            fail("compiled_tree$child_ptr is not monotone.");
        }
    }
    if (t.child_ptr.back() != n - 1) fail("compiled_tree$child_ptr does not span all edges.");
    for (int& c : t.children) {
        --c;
        if (c < 0 || c >= n) fail("compiled_tree$children contains an invalid node id.");
    }
    for (int v = 0; v < n; ++v) {
        // Runs before the parent checks, so a bad length is reported first.
        if (v != t.root && !(t.branch_length[v] > 0)) fail(policy.nonpositive_branch);
    }

    // Every non-root node's parent must name a node, and every node after
    // the first in preorder must have one, so that no pass along the stored
    // traversals reads outside the arrays.
    for (int v = 0; v < n; ++v) {
        if (v != t.root && (t.parent[v] < 0 || t.parent[v] >= n)) {
            fail("compiled_tree has an invalid parent traversal.");
        }
    }
    // Positions from 1 on must have a parent. Position 0 is the one node a preorder pass starts
    // from without one.
    for (int k = 1; k < n; ++k) {
        if (t.parent[t.preorder[k]] < 0) fail("compiled_tree has an invalid parent traversal.");
    }
    return t;
}

}  // namespace

// Lenient reading: n_tip and n_total are required and the root is optional. The steps below must
// run in this order, since each one uses arrays or ranges that the step before set.
Tree read_tree_record(const Record& record, const ReaderPolicy& policy) {
    if (policy.canonical) return read_canonical(record, policy);
    const Field* n_tip = record.find("n_tip");
    const Field* n_total = record.find("n_total");
    if (!n_tip || !n_total) fail("compiled_tree must contain n_tip and n_total.");
    Tree t;
    t.n_tip = read_scalar(*n_tip, "compiled_tree$n_tip", true, policy);
    t.n_total = read_scalar(*n_total, "compiled_tree$n_total", true, policy);
    // Example: n_tip = 3 needs n_total >= 4.
    if (t.n_tip < 2 || t.n_tip >= t.n_total) fail("compiled_tree must contain at least two tips and one internal node.");
    // The root is read before the arrays, so that its own messages come first.
    const Field* root = record.find("root");
    const int declared = root ? read_scalar(*root, "compiled_tree$root", false, policy) : 0;
    read_topology(record, t, policy);
    read_branch_lengths(record, t, policy);
    // Under negative_root_is_absent, a negative declared root is ignored and the root is found
    // from the child lists instead.
    find_root(root != nullptr && !(policy.negative_root_is_absent && declared < 0), declared, t);
    link_parents(t, policy);
    // Fills preorder and postorder from the root, visiting children in list order.
    walk(t);
    return t;
}

}  // namespace tarnwick::tree
