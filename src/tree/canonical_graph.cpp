// Canonical graph of a rooted tree (see canonical_graph.h for the index
// convention). One scan of the edge matrix, explicit stacks for every walk,
// and one sort of each internal node's children; everything else is linear.
#include "tree/canonical_graph.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick::tree {

const char* const canonical_message_prefix = "tarnwick V2: ";

namespace {

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(std::string(canonical_message_prefix) + text);
}

// Internal node ids -> 1-based node index. Open addressing with linear
// probing; ids above n_tip are never 0, so 0 marks an empty slot.
class InternalIds {
public:
    explicit InternalIds(std::size_t expected) {
        std::size_t capacity = 2;
        while (capacity < 2 * expected) capacity <<= 1;
        mask_ = capacity - 1;
        keys_.assign(capacity, 0);
        values_.assign(capacity, 0);
    }

    // The slot of `id`: either holding it, or the empty slot where it goes.
    std::size_t slot(int id) const {
        std::uint64_t h = static_cast<std::uint32_t>(id) * 0x9e3779b97f4a7c15ULL;
        std::size_t s = static_cast<std::size_t>(h >> 32) & mask_;
        while (keys_[s] != 0 && keys_[s] != id) s = (s + 1) & mask_;
        return s;
    }
    bool occupied(std::size_t s) const { return keys_[s] != 0; }
    int value(std::size_t s) const { return values_[s]; }
    void put(std::size_t s, int id, int index) {
        keys_[s] = id;
        values_[s] = index;
    }

private:
    std::size_t mask_ = 0;
    std::vector<int> keys_;
    std::vector<int> values_;
};

// Gives every endpoint of `edge` its node index (parent column first, then
// the child column) and records the ids by index.
void index_nodes(const CanonicalInput& in, CanonicalGraph& g) {
    const int n_tip = g.n_tip;
    g.node_ids.resize(g.n_total);
    for (int k = 1; k <= n_tip; ++k) g.node_ids[k - 1] = k;
    g.parent_idx.resize(g.n_edge);
    g.child_idx.resize(g.n_edge);

    InternalIds ids(static_cast<std::size_t>(g.n_node));
    int next = n_tip;  // indices given out so far
    auto index_of = [&](int id) -> int {
        if (id < 1) fail("edge endpoints include an unrecognised node ID");
        if (id <= n_tip) return id;
        const std::size_t s = ids.slot(id);
        if (ids.occupied(s)) return ids.value(s);
        if (next == g.n_total) fail("edge endpoints do not define exactly Nnode internal IDs");
        ++next;
        ids.put(s, id, next);
        g.node_ids[next - 1] = id;
        return next;
    };
    const int* parent_col = in.edge;
    const int* child_col = in.edge + g.n_edge;
    for (int r = 0; r < g.n_edge; ++r) g.parent_idx[r] = index_of(parent_col[r]);
    for (int r = 0; r < g.n_edge; ++r) g.child_idx[r] = index_of(child_col[r]);
    if (next != g.n_total) fail("edge endpoints do not define exactly Nnode internal IDs");
}

// Child lists in edge-row order, with the structural checks that make the
// edges a single rooted tree. Sets `root`.
void link_nodes(CanonicalGraph& g) {
    std::vector<int> n_parents(g.n_total, 0);
    g.child_ptr.assign(g.n_total + 1, 0);
    for (int r = 0; r < g.n_edge; ++r) {
        const int p = g.parent_idx[r], c = g.child_idx[r];
        if (p == c) fail("tree contains a self-loop");
        ++g.child_ptr[p];
        ++n_parents[c - 1];
    }
    for (int k = 0; k < g.n_total; ++k) g.child_ptr[k + 1] += g.child_ptr[k];
    g.children.resize(g.n_edge);
    std::vector<int> fill(g.child_ptr.begin(), g.child_ptr.end() - 1);
    for (int r = 0; r < g.n_edge; ++r) g.children[fill[g.parent_idx[r] - 1]++] = g.child_idx[r];

    auto n_children = [&](int k) { return g.child_end(k) - g.child_begin(k); };
    for (int k = 1; k <= g.n_tip; ++k)
        if (n_children(k) != 0) fail("tip nodes cannot be parents");
    for (int k = 1; k <= g.n_tip; ++k)
        if (n_parents[k - 1] != 1) fail("each tip must have exactly one parent");
    for (int k = g.n_tip + 1; k <= g.n_total; ++k)
        if (n_parents[k - 1] > 1) fail("internal nodes must not have multiple parents");
    int roots = 0;
    for (int k = g.n_tip + 1; k <= g.n_total; ++k)
        if (n_parents[k - 1] == 0) {
            ++roots;
            g.root = k;
        }
    if (roots != 1) fail("tree must have exactly one structural root");
    for (int k = g.n_tip + 1; k <= g.n_total; ++k)
        if (n_children(k) == 0) fail("internal nodes must have at least one child");
}

// Depth-first walk from the root over the child lists in `list` (laid out by
// `child_ptr`). A node
// popped for the first time is pushed back as a finishing marker (its
// bitwise complement) before its children, which are pushed last to first so
// that the first child comes off next. Returns the peak stack size; nodes are
// appended to `pre` when first popped and to `post` when finished.
// Every node has at most one parent (checked before any walk) and the root
// none, so no node is pushed twice and nothing needs marking.
int walk(const CanonicalGraph& g, const std::vector<int>& list, std::vector<int>* pre,
         std::vector<int>* post) {
    std::vector<int> stack;
    stack.reserve(64);
    stack.push_back(g.root);
    std::size_t peak = 1;
    while (!stack.empty()) {
        const int top = stack.back();
        stack.pop_back();
        if (top < 0) {
            if (post) post->push_back(~top);
            continue;
        }
        if (pre) pre->push_back(top);
        stack.push_back(~top);
        for (int j = g.child_end(top); j-- > g.child_begin(top);) stack.push_back(list[j]);
        peak = std::max(peak, stack.size());
    }
    return static_cast<int>(peak);
}

void rank_tips(const CanonicalInput& in, CanonicalGraph& g) {
    g.tip_rank.assign(g.n_tip, 0);
    for (int r = 1; r <= g.n_tip; ++r) {
        const int tip = in.tip_order[r - 1];
        if (tip < 1 || tip > g.n_tip || g.tip_rank[tip - 1] != 0) fail("invalid canonical tip order");
        g.tip_rank[tip - 1] = r;
    }
}

// Children sorted by the smallest tip rank below them, bottom-up along the
// structural postorder so that every child's rank is known before its parent
// is sorted. The ranks of sibling subtrees are distinct (disjoint tip sets).
void order_children(CanonicalGraph& g) {
    g.min_tip_rank.assign(g.n_total, 0);
    std::copy(g.tip_rank.begin(), g.tip_rank.end(), g.min_tip_rank.begin());
    g.ordered_children = g.children;
    const auto by_rank = [&](int a, int b) { return g.min_tip_rank[a - 1] < g.min_tip_rank[b - 1]; };
    for (const int v : g.postorder) {
        if (g.is_tip(v)) continue;
        const auto first = g.ordered_children.begin() + g.child_begin(v);
        const auto last = g.ordered_children.begin() + g.child_end(v);
        std::sort(first, last, by_rank);
        g.min_tip_rank[v - 1] = g.min_tip_rank[*first - 1];
    }
}

void number_canonically(CanonicalGraph& g) {
    g.canonical_preorder.reserve(g.n_total);
    g.canonical_postorder.reserve(g.n_total);
    // One walk gives both orders: a node enters the preorder when first
    // popped and the postorder when its marker comes off.
    walk(g, g.ordered_children, &g.canonical_preorder, &g.canonical_postorder);

    g.canonical_id.resize(g.n_total);
    for (int k = 1; k <= g.n_tip; ++k) g.canonical_id[k - 1] = k;
    int next = g.n_tip;
    for (const int v : g.canonical_preorder)
        if (!g.is_tip(v)) g.canonical_id[v - 1] = ++next;

    // A tip is described by its rank, an internal node by its canonical id;
    // together they number the descriptors 1..n_total.
    g.descriptor_id.resize(g.n_total);
    g.descriptor_node.resize(g.n_total);
    for (int k = 1; k <= g.n_total; ++k) {
        const int d = g.is_tip(k) ? g.tip_rank[k - 1] : g.canonical_id[k - 1];
        g.descriptor_id[k - 1] = d;
        g.descriptor_node[d - 1] = k;
    }
}

}  // namespace

CanonicalGraph build_canonical_graph(const CanonicalInput& in) {
    // 64-bit sums: n_tip + Nnode must not wrap before it is compared.
    const std::int64_t n_total = static_cast<std::int64_t>(in.n_tip) + in.n_node;
    if (in.n_tip < 2 || in.n_node < 1 || in.edge_cols != 2 || n_total != in.edge_rows + 1 ||
        n_total > std::numeric_limits<int>::max() ||
        in.edge_length_size != static_cast<std::size_t>(in.edge_rows) ||
        in.tip_order_size != static_cast<std::size_t>(in.n_tip))
        fail("invalid canonical graph input dimensions");

    CanonicalGraph g;
    g.n_tip = in.n_tip;
    g.n_node = in.n_node;
    g.n_total = static_cast<int>(n_total);
    g.n_edge = g.n_total - 1;

    index_nodes(in, g);
    link_nodes(g);

    g.postorder.reserve(g.n_total);
    g.explicit_stack_peak = walk(g, g.children, nullptr, &g.postorder);
    if (static_cast<int>(g.postorder.size()) != g.n_total)
        fail("tree is disconnected from its structural root");

    rank_tips(in, g);
    order_children(g);
    number_canonically(g);

    g.parent_for_child.assign(g.n_total, 0);
    g.edge_row_for_child.assign(g.n_total, 0);
    for (int r = 0; r < g.n_edge; ++r) {
        g.parent_for_child[g.child_idx[r] - 1] = g.parent_idx[r];
        g.edge_row_for_child[g.child_idx[r] - 1] = r + 1;
    }
    return g;
}

}  // namespace tarnwick::tree
