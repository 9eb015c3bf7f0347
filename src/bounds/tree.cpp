// Interval pruning tree: checks, branch classes and the pruning pass.
// Conventions in bounds/tree.h.
#include "bounds/tree.h"

#include "bounds/phase_timer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace tarnwick::bounds {

// Sorting ascending puts equal lengths next to each other, so comparing each length with the last
// distinct one is enough to number the classes. For example, lengths 0.5, 0.2, 0.5 sort to 0.2,
// 0.5, 0.5, get classes 0, 1, 1 and return {0.2, 0.5}. Equality is exact, so 0.3 and
// 0.30000000000000004 form two classes.
std::vector<double> number_branch_classes(std::vector<int>& nodes,
                                          const std::vector<double>& length,
                                          std::vector<int>& branch_class) {
    std::sort(nodes.begin(), nodes.end(),
              [&length](int a, int b) { return length[a] < length[b]; });
    std::vector<double> distinct;
    for (int node : nodes) {
        if (distinct.empty() || distinct.back() != length[node]) distinct.push_back(length[node]);
        branch_class[node] = static_cast<int>(distinct.size()) - 1;
    }
    return distinct;
}

// The fields are checked before the native tree is built from them, so a malformed record fails
// with a "nuisance" message instead of reaching tree_from_parents.
Tree::Tree(const TreeFields& f, int k) : n_states(k) {
    const int n_tip = f.n_tip;
    const int n_total = f.n_total;
    const int root = f.root;
    const auto n = static_cast<std::size_t>(n_total);
    // The tree needs 2 to 8 states, at least two tips, at least one internal node and a root id in
    // range. All three vectors must have one slot per node, and preorder must start at the root.
    if (k < 2 || k > 8 || n_tip <= 1 || n_tip >= n_total || root < 0 || root >= n_total ||
        f.preorder.size() != n || f.parent.size() != n || f.branch_length.size() != n ||
        f.preorder[0] != root)
        fail("invalid nuisance tree/state workspace");
    // The root never enters non_root, so its class stays -1.
    branch_class.assign(n, -1);

    std::vector<char> met(n, 0);
    std::vector<int> n_children(n, 0);
    std::vector<int> non_root;
    non_root.reserve(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const int node = f.preorder[i];
        // With exactly n slots and no repeats, every id from 0 to n_total - 1 appears once.
        if (node < 0 || node >= n_total || met[node]) fail("invalid nuisance preorder");
        if (i == 0) {
            if (f.parent[node] != -1) fail("invalid nuisance root");
        } else {
            const int p = f.parent[node];
            const double len = f.branch_length[node];
            // Requiring the parent to be met already means parents come before children in
            // preorder. Writing !(len > 0.0) also rejects NaN.
            if (p < 0 || p >= n_total || !met[p] || !(len > 0.0) || !std::isfinite(len))
                fail("nuisance tests require strictly positive finite branches");
            ++n_children[p];
            total_length += len;
            non_root.push_back(node);
        }
        met[node] = 1;
    }
    for (int a = 0; a < n_total; ++a) {
        // Ids below n_tip must be leaves and every other node must have exactly two children. This
        // also stops a tip from being the root, so every tip has a class.
        const int expected = a < n_tip ? 0 : 2;
        if (n_children[a] != expected) fail("nuisance tests require a binary tree");
    }

    // Only the base-class part is replaced; the fields of this class set above are kept.
    static_cast<tarnwick::tree::Tree&>(*this) =
        tarnwick::tree::tree_from_parents(n_tip, f.preorder, f.parent, f.branch_length);
    lengths = number_branch_classes(non_root, f.branch_length, branch_class);
    // The per-node scratch filled by column_likelihood holds k intervals per node (node-major) and
    // one power-of-two exponent per node.
    partial.assign(n * k, I{0.0, 0.0});
    scale.assign(n, 0);
}

void Tree::check_patterns(const PatternView& patterns) const {
    if (patterns.nrow != n_tip) fail("nuisance patterns do not match the tree");
    const std::size_t size = static_cast<std::size_t>(patterns.nrow) * patterns.ncol;
    for (std::size_t i = 0; i < size; ++i) {
        const int s = patterns.data[i];
        // INT_MIN is NA; any other value must lie in 1..n_states.
        if (s != INT_MIN && (s < 1 || s > n_states))
            fail("nuisance states are outside the declared state space");
    }
}

// This is rebuilt on every likelihood call because the bank changes between calls.
void Tree::prepare_messages(const Bank& transitions, bool sharpen) {
    const int k = n_states;
    const std::size_t n_class = transitions.size();
    row_sharpens_.assign(n_class * k, 0);
    for (std::size_t c = 0; c < n_class; ++c)
        for (int x = 0; x < k; ++x)
            row_sharpens_[c * k + x] = sharpen && sharpens(transitions[c].data() + x * k, k);
    tip_message_.assign(n_class * (k + 1) * k, I{0.0, 0.0});
    std::vector<char> used(n_class, 0);
    // Tip messages are built only for classes that some tip branch uses; the rows of other classes
    // stay zero and are never read.
    for (int t = 0; t < n_tip; ++t) used[branch_class[t]] = 1;
    std::vector<I> tip(k);
    for (std::size_t c = 0; c < n_class; ++c) {
        if (!used[c]) continue;
        for (int s = 0; s <= k; ++s) {
            for (int x = 0; x < k; ++x)
                tip[x] = (s == 0 || s - 1 == x) ? I{1.0, 1.0} : I{0.0, 0.0};
            I* out = &tip_message_[(c * (k + 1) + s) * k];
            for (int x = 0; x < k; ++x) {
                const I* row = transitions[c].data() + x * k;
                out[x] = plain_dot(row, tip.data(), k);
                if (row_sharpens_[c * k + x]) out[x] = detail::sharpen_dot(row, tip.data(), k, out[x]);
            }
        }
    }
}

std::vector<I> Tree::likelihood(const PatternView& patterns, const Bank& transitions,
                                bool sharpen, tarnwick::Interrupt& interrupt) {
    TARNWICK_PHASE(pruning);
    check_patterns(patterns);
    prepare_messages(transitions, sharpen);
    std::vector<I> out(static_cast<std::size_t>(patterns.ncol));
    for (int j = 0; j < patterns.ncol; ++j) {
        interrupt.every(static_cast<std::uint64_t>(j), 31);
        out[j] = column_likelihood(patterns.data + static_cast<std::size_t>(j) * n_tip, transitions);
    }
    return out;
}

// Partials start at one and are multiplied by each child's message, the product being
// Felsenstein's step. A tip child's message is a lookup, while an internal child's message is the
// dot product of each transition row with its partials.
void Tree::prune_node(int a, const int* tip_state, const I* const* pc, const std::int64_t* sc,
                      const Bank& transitions, I* pa, std::int64_t* sa) const {
    const int k = n_states;
    std::int64_t e_sum = 0;
    for (int x = 0; x < k; ++x) pa[x] = {1.0, 1.0};
    for (int i = 0; i < 2; ++i) {
        const int c = child(a, i);
        const int cls = branch_class[c];
        if (c < n_tip) {
            const I* msg = &tip_message_[(static_cast<std::size_t>(cls) * (k + 1) + tip_state[i]) * k];
            for (int x = 0; x < k; ++x) pa[x] = posmul(pa[x], msg[x]);
            continue;
        }
        // Both children were scaled by powers of two, so their exponents add in the product.
        e_sum += sc[i];
        const I* P = transitions[cls].data();
        const char* sharp = &row_sharpens_[static_cast<std::size_t>(cls) * k];
        detail::SharpenOrder order;
        bool ordered = false;  // the child's partials sorted once for all rows
        for (int x = 0; x < k; ++x) {
            I m = plain_dot(P + x * k, pc[i], k);
            if (sharp[x]) {
                // The child's partials are sorted on first need only, then reused by every later
                // sharpened row of this child.
                if (!ordered) detail::sharpen_order(pc[i], k, order);
                ordered = true;
                m = detail::sharpen_dot(P + x * k, pc[i], k, m, order);
            }
            pa[x] = posmul(pa[x], m);
        }
    }
    // Remove the leading power of two so that deep trees never underflow;
    // the exponent is carried in the scale.
    double h = 0.0;
    // frexp writes h as m * 2^e with m in [0.5, 1), so after scaling the largest upper bound lies
    // in [0.5, 1). For example, h = 3e-5 gives e = -15 and a factor of 2^15, scaling h to about
    // 0.98. If h is zero or not finite, e stays 0 and nothing changes.
    for (int x = 0; x < k; ++x) h = std::max(h, pa[x].hi);
    int e = 0;
    if (h > 0.0 && std::isfinite(h)) std::frexp(h, &e);
    // The factor 2^-e is a normal double only for e in this range. Outside it, each bound is
    // scaled with ldexp directly instead. Either way the bounds are rounded outward.
    if (e >= -1022 && e <= 1023) {
        const double f = std::ldexp(1.0, -e);
        for (int x = 0; x < k; ++x) pa[x] = {down0(pa[x].lo * f), up(pa[x].hi * f)};
    } else {
        for (int x = 0; x < k; ++x)
            pa[x] = {down0(std::ldexp(pa[x].lo, -e)), up(std::ldexp(pa[x].hi, -e))};
    }
    *sa = e_sum + e;
}

// The result is ln(sum of root partials / k) plus scale * ln 2. The lower bound uses the lower
// ends and the upper bound the upper ends, so the enclosure only widens.
I Tree::root_log_likelihood(const I* pr, std::int64_t scale_root) const {
    const int k = n_states;
    I sum{0.0, 0.0};
    for (int x = 0; x < k; ++x) sum = posadd(sum, pr[x]);
    const double inv_k = 1.0 / k;
    const I w{down(inv_k), up(inv_k)};
    double lower = -kInf;
    double upper = -kInf;
    // An upper sum of zero leaves both bounds at -inf. A lower product of zero leaves only the
    // lower bound at -inf.
    if (sum.hi != 0.0 && w.hi != 0.0) {
        upper = logpoint(up(sum.hi * w.hi)).hi;
        const double arg = down0(clamp0(w.lo) * sum.lo);
        if (arg != 0.0) lower = logpoint(arg).lo;
    }
    const I l2 = log2_interval();
    const double s = static_cast<double>(scale_root);
    // scale_root may be negative, so both products are formed and the smaller is added to the
    // lower bound and the larger to the upper bound.
    const double p1 = s * l2.lo;
    const double p2 = s * l2.hi;
    // An infinite bound is left as it is instead of being shifted.
    if (lower >= -kMaxFinite) lower = down(lower + down(std::min(p1, p2)));
    if (upper >= -kMaxFinite) upper = up(upper + up(std::max(p1, p2)));
    // The upper bound is capped at 0 because the log of a probability is at most 0.
    return {lower, std::min(upper, 0.0)};
}

// Reverse preorder visits children before parents. partial and scale are shared members,
// overwritten for each column.
I Tree::column_likelihood(const int* states, const Bank& transitions) {
    const int k = n_states;
    for (int i = n_total - 1; i >= 0; --i) {
        const int a = preorder[i];
        if (a < n_tip) continue;  // tips send prepared messages
        int tip_state[2];
        const I* pc[2];
        std::int64_t sc[2];
        for (int j = 0; j < 2; ++j) {
            const int c = child(a, j);
            // The state is used only for a tip child; an NA tip reads message row 0.
            tip_state[j] = c < n_tip ? (states[c] == INT_MIN ? 0 : states[c]) : 0;
            pc[j] = &partial[static_cast<std::size_t>(c) * k];
            sc[j] = scale[c];
        }
        prune_node(a, tip_state, pc, sc, transitions, &partial[static_cast<std::size_t>(a) * k],
                   &scale[a]);
    }
    return root_log_likelihood(&partial[static_cast<std::size_t>(root) * k], scale[root]);
}

// Each node gets one entry per distinct key. A tip's key is its state, and an internal node's key
// is the pair of its children's entry ids. Two columns that agree on a whole subtree therefore
// reach the same ids at its root and share an entry.
SubtreePlan::SubtreePlan(const Tree& tree, const PatternView& patterns, std::size_t max_entries) {
    tree.check_patterns(patterns);
    const int n_patterns = patterns.ncol;
    // Entry of every pattern at each node, kept only until the node's parent
    // has been planned: in reverse preorder few rows are pending at once.
    std::vector<std::vector<int>> entry_of(static_cast<std::size_t>(tree.n_total));
    std::map<std::pair<int, int>, int> seen;
    for (int i = tree.n_total - 1; i >= 0; --i) {
        const int a = tree.preorder[static_cast<std::size_t>(i)];
        std::vector<int>& here = entry_of[static_cast<std::size_t>(a)];
        here.assign(static_cast<std::size_t>(n_patterns), -1);
        const std::vector<int>* child[2] = {nullptr, nullptr};
        if (a >= tree.n_tip)
            for (int c = 0; c < 2; ++c) child[c] = &entry_of[static_cast<std::size_t>(tree.child(a, c))];
        // Keys are only meaningful within one node, so the map is cleared for each node.
        seen.clear();
        for (int j = 0; j < n_patterns; ++j) {
            Entry e{a, -1, 0, -1};
            std::pair<int, int> key;
            if (a < tree.n_tip) {
                const int s = patterns.data[static_cast<std::size_t>(j) * tree.n_tip + a];
                e.state = s == INT_MIN ? 0 : s;
                key = {e.state, -1};
            } else {
                e.first = (*child[0])[static_cast<std::size_t>(j)];
                e.second = (*child[1])[static_cast<std::size_t>(j)];
                key = {e.first, e.second};
            }
            const auto found = seen.find(key);
            if (found != seen.end()) {
                here[static_cast<std::size_t>(j)] = found->second;
                continue;
            }
            // Past the budget the partial plan is dropped: entries are cleared and root_entry
            // stays empty.
            if (entries.size() >= max_entries) {
                complete = false;
                entries = {};
                distinct_messages = 0;
                return;
            }
            here[static_cast<std::size_t>(j)] = static_cast<int>(entries.size());
            seen.emplace(key, here[static_cast<std::size_t>(j)]);
            entries.push_back(e);
            if (a >= tree.n_tip) ++distinct_messages;
        }
        // Only the parent reads a child's row, so it is freed here, which keeps few rows alive at
        // once.
        if (a >= tree.n_tip)
            for (int c = 0; c < 2; ++c) std::vector<int>().swap(entry_of[static_cast<std::size_t>(tree.child(a, c))]);
    }
    root_entry = std::move(entry_of[static_cast<std::size_t>(tree.root)]);
    // This counts the internal prunings that column-by-column evaluation would do, for comparison
    // with distinct_messages.
    visits_without_reuse = static_cast<std::int64_t>(tree.n_total - tree.n_tip) * n_patterns;
}

// There is no check_patterns here because the plan's constructor already ran it.
std::vector<I> Tree::likelihood(const SubtreePlan& plan, const Bank& transitions, bool sharpen,
                                tarnwick::Interrupt& interrupt) {
    TARNWICK_PHASE(pruning);
    prepare_messages(transitions, sharpen);
    const int k = n_states;
    const std::size_t n = plan.entries.size();
    // Partials and exponents of the internal entries; tip entries keep only
    // their state, whose message the parent reads from the prepared table.
    std::vector<I> value(n * k);
    std::vector<std::int64_t> exponent(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        interrupt.every(i, 255);
        const SubtreePlan::Entry& e = plan.entries[i];
        // Tip entries are skipped. Their value slots stay unused, since prune_node reads a tip
        // child's prepared message by state.
        if (e.first < 0) continue;
        const int child[2] = {e.first, e.second};
        int tip_state[2];
        const I* pc[2];
        std::int64_t sc[2];
        for (int j = 0; j < 2; ++j) {
            const auto c = static_cast<std::size_t>(child[j]);
            // For an internal child the state is 0 and is not read.
            tip_state[j] = plan.entries[c].state;
            pc[j] = &value[c * k];
            sc[j] = exponent[c];
        }
        // Entries come children first, so both children's values and exponents are ready before
        // their parent.
        prune_node(e.node, tip_state, pc, sc, transitions, &value[i * k], &exponent[i]);
    }
    std::vector<I> out(plan.root_entry.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        const auto r = static_cast<std::size_t>(plan.root_entry[j]);
        out[j] = root_log_likelihood(&value[r * k], exponent[r]);
    }
    return out;
}

}  // namespace tarnwick::bounds
