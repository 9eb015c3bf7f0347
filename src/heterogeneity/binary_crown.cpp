// Binary crown records, minority coding and per-crown D (see binary_crown.h).
// Record ids are 1-based; nodes are 0-based here.
#include "heterogeneity/binary_crown.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/shuffle.h"

namespace tarnwick::heterogeneity {

// Status labels declared in the header for crown results.
const char* const kCrownOk = "ok";
const char* const kCrownUndefined = "undefined_normalization";

namespace {


// Each of ids[0..n) in 1..n (1-based) exactly once, stored 0-based in `out`.
bool read_permutation(const CrownSpan<int>& ids, int n, std::vector<int>& out) {
    // Rejects any repeated id, so n ids that all lie in 1..n use each id exactly once. For
    // example, {2,1,3} gives {1,0,2}, while {2,2,3} fails.
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    out.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int id = ids[i];
        if (id < 1 || id > n || seen[id - 1]) return false;
        seen[id - 1] = 1;
        out[i] = id - 1;
    }
    return true;
}

void check_core(const BinaryCrownRecord& r) {
    const long long n_tip = r.n_tip, n_total = r.n_total;
    const std::size_t n = n_total > 0 ? static_cast<std::size_t>(n_total) : 0;
    // A binary tree with n_tip tips has 2 n_tip - 1 nodes. The root id must come after the tips,
    // and every per-node span must hold n entries. The 1-based child offsets must run from 1 to
    // n_total, over n - 1 children, one per non-root node. The && chain stops at the first false
    // test, so child_ptr[0] and child_ptr[n] are read only after child_ptr's size has passed.
    const bool ok = n_tip > 2 && 2 * n_tip == n_total + 1 && n_tip <= r.root - 1LL &&
                    r.root - 1LL < n_total && r.parent.size == n && r.preorder.size == n &&
                    r.postorder.size == n && r.branch_length.size == n &&
                    r.child_ptr.size == n + 1 && r.child_ptr[0] == 1 &&
                    r.child_ptr[n] == n_total && r.children.size == n - 1;
    if (!ok) fail("invalid binary crown core");
}

}  // namespace

BinaryCrown BinaryCrown::read(const BinaryCrownRecord& r) {
    check_core(r);
    BinaryCrown c;
    const int n = r.n_total, n_tip = r.n_tip, root = r.root - 1;
    std::vector<int> parent(n, -1), preorder, postorder;
    std::vector<double> branch_length(r.branch_length.data, r.branch_length.data + n);
    c.first_child.assign(n, -1);
    c.second_child.assign(n, -1);
    c.step_sd.assign(n, 0.0);

    // Sums the non-root branch lengths in extended precision.
    ext_t total = 0;
    for (int v = 0; v < n; ++v) {
        if (v != root) {
            // Compared before subtracting, so NA (INT_MIN) cannot wrap.
            const int id = r.parent[v];
            const double b = r.branch_length[v];
            // A parent must be an internal id, above n_tip and at most n. The negated comparison
            // also rejects NaN lengths.
            if (id <= n_tip || id > n || !(b > 0.0) || !std::isfinite(b))
                fail("D crowns require strictly positive branch lengths");
            parent[v] = id - 1;
            total += b;
        }
        const long long begin = r.child_ptr[v], end = r.child_ptr[v + 1];
        const long long count = end - begin;
        // A tip must have no children, and an internal node exactly two.
        if (count != (v < n_tip ? 0 : 2)) fail("D crowns must be bifurcating");
        if (count == 0) continue;
        // Offsets of later nodes are not checked yet, so this range may still
        // point outside the child list.
        if (begin < 1 || end - 1 > static_cast<long long>(r.children.size))
            fail("invalid binary crown children");
        // The 1-based offset begin puts the first child at children[begin - 1] and the second at
        // children[begin]. Since end = begin + 2 here, the check above keeps index begin in range.
        const int a = r.children[begin - 1], b = r.children[begin];
        if (a < 1 || a > n || b < 1 || b > n || a == b) fail("invalid binary crown children");
        c.first_child[v] = a - 1;
        c.second_child[v] = b - 1;
    }
    c.total_length = static_cast<double>(total);

    if (!read_permutation(r.preorder, n, preorder)) fail("invalid binary crown preorder");
    {
        std::vector<char> placed(n, 0);
        // Every non-root node must come after its parent, which forces the root to come first.
        for (int v : preorder) {
            if (v != root && !placed[parent[v]]) fail("invalid binary crown preorder");
            placed[v] = 1;
        }
    }

    if (!read_permutation(r.postorder, n, postorder)) fail("invalid binary crown postorder");
    c.tips_below.assign(n, 0);
    {
        std::vector<char> done(n, 0);
        // Both children must be done before their node, and their parent links must point back to
        // it, so the child lists and parent agree. tips_below adds up as it goes; for example, a
        // node whose two children are tips gets 2.
        for (int v : postorder) {
            if (v < n_tip) {
                c.tips_below[v] = 1;
            } else {
                const int a = c.first_child[v], b = c.second_child[v];
                if (!done[a] || !done[b] || parent[a] != v || parent[b] != v)
                    fail("invalid binary crown topology");
                c.tips_below[v] = c.tips_below[a] + c.tips_below[b];
            }
            done[v] = 1;
        }
    }
    // Requiring the root to see every tip checks that one tree covers all the tips. A branch total
    // that summed to infinity is also rejected here.
    if (!(c.total_length > 0.0) || !std::isfinite(c.total_length) ||
        c.tips_below[root] != n_tip)
        fail("invalid binary crown branch scale");
    // The record's preorder puts the root first and every node after its
    // parent (checked above), and its postorder is a postorder of the same
    // tree: the native tree keeps both.
    c.tree = tree::tree_from_parents(n_tip, std::move(preorder), std::move(parent), std::move(branch_length));
    c.tree.postorder = std::move(postorder);

    // Contrast weights 1/X and 1/Y divided by their sum, from lengths scaled
    // by their larger value: the same node values as the plain kernel.
    d::DContrasts& k = c.kernel;
    k.n_tip = n_tip;
    k.n_nodes = n;
    std::vector<double> L = c.tree.branch_length;
    // Postorder means both children's extended lengths are ready. For example, X = 1 and Y = 3
    // give M = 3 and a first weight of 0.75, and the node's own branch grows by XY/(X+Y) = 0.75.
    for (int v : c.tree.postorder) {
        if (v < n_tip) continue;
        const int a = c.first_child[v], b = c.second_child[v];
        const double X = L[a], Y = L[b];
        // Rechecks the extended lengths, so a non-finite value from very long branches fails with
        // this message.
        if (!(X > 0.0 && Y > 0.0 && std::isfinite(X) && std::isfinite(Y)))
            fail("phylo_d requires strictly positive branch lengths.");
        const double M = std::max(X, Y), x = X / M, y = Y / M;
        const double w = y / (x + y);
        k.node.push_back(v);
        k.first_child.push_back(a);
        k.second_child.push_back(b);
        k.first_weight.push_back(w);
        k.second_weight.push_back(1.0 - w);
        // The two weights already sum to one.
        k.weight_sum.push_back(1.0);
        L[v] += M * x * y / (x + y);
    }
    for (int v = 0; v < n; ++v)
        if (v != root) c.step_sd[v] = std::sqrt(c.tree.branch_length[v]);
    return c;
}

CrownStates code_minority(const BinaryCrown& crown, const double* data, std::size_t n) {
    if (n != static_cast<std::size_t>(crown.tree.n_tip)) fail("incompatible D crown data");
    // Empty data cannot hold both states.
    if (n == 0) fail("D crown data must contain both states");
    CrownStates x;
    x.states.assign(data, data + n);
    std::size_t ones = 0;
    for (double s : x.states) {
        if (s != 0.0 && s != 1.0) fail("D crown data require 0/1 states");
        ones += s == 1.0;
    }
    const std::size_t zeros = n - ones;
    if (ones == 0 || zeros == 0) fail("D crown data must contain both states");
    // Flips the states so that state 1 is the minority. On a tie the first tip's state decides, so
    // that tip always ends up as 0. For example, {1,1,0} becomes {0,0,1} with k = 1.
    x.flipped = zeros < ones || (zeros == ones && x.states[0] == 1.0);
    if (x.flipped) {
        for (double& s : x.states) s = 1.0 - s;
        ones = zeros;
    }
    x.k = static_cast<int>(ones);
    return x;
}

CrownD crown_d(const BinaryCrown& crown, const CrownStates& x, int nsim, Rng& rng,
               Interrupt& interrupt) {
    const tree::Tree& t = crown.tree;
    const std::size_t n_tip = t.n_tip;
    const std::size_t k = x.k;
    std::vector<double> scratch(t.n_total), states(n_tip), value(t.n_total);
    std::vector<int> order(n_tip);
    std::vector<std::pair<double, int>> ranked(n_tip);

    CrownD out;
    // The observed sum is the kernel sum of the minority-coded states.
    out.observed = crown.kernel.sum(x.states.data(), scratch.data());
    ext_t random_total = 0, brownian_total = 0;
    std::size_t random_below = 0, brownian_above = 0;
    StandardNormal normal(rng);
    for (int s = 0; s < nsim; ++s) {
        interrupt.every(static_cast<std::uint64_t>(s), 127);

        // Random placement of the k ones: a Fisher-Yates shuffle of the tips.
        std::iota(order.begin(), order.end(), 0);
        fisher_yates(order.data(), static_cast<int>(n_tip), rng);
        std::fill(states.begin(), states.end(), 0.0);
        // The first k tips of the shuffled order get state 1, so each draw has exactly k ones, as
        // the coded data do.
        for (std::size_t m = 0; m < k; ++m) states[order[m]] = 1.0;
        const double random_sum = crown.kernel.sum(states.data(), scratch.data());
        // The comparison is strict here and for the Brownian count, so ties count toward neither
        // p-value.
        if (out.observed > random_sum) ++random_below;
        random_total += random_sum;

        // Brownian threshold at the k smallest tip values.
        value[t.root] = 0.0;
        for (int v : t.preorder) {
            if (v == t.root) continue;
            // Starts at 0 at the root, and each node adds a normal step with sd sqrt(branch
            // length) to its parent's value. Preorder sets every parent before its children.
            value[v] = value[t.parent[v]] + crown.step_sd[v] * normal();
        }
        // Ties go to the lower tip, so the k smallest are one set whatever
        // the selection's order; (value, tip) pairs keep it in cache.
        for (std::size_t i = 0; i < n_tip; ++i) ranked[i] = {value[i], static_cast<int>(i)};
        // Needs k >= 1, which code_minority ensures, so that k - 1 is a valid position. Afterwards
        // the first k pairs are the k smallest.
        std::nth_element(ranked.begin(), ranked.begin() + (k - 1), ranked.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (a.first == b.first && a.second < b.second);
        });
        std::fill(states.begin(), states.end(), 0.0);
        for (std::size_t m = 0; m < k; ++m) states[ranked[m].second] = 1.0;
        const double brownian_sum = crown.kernel.sum(states.data(), scratch.data());
        if (brownian_sum > out.observed) ++brownian_above;
        brownian_total += brownian_sum;
    }
    const double n = static_cast<double>(nsim);
    out.mean_random = static_cast<double>(random_total / n);
    out.mean_brownian = static_cast<double>(brownian_total / n);
    out.p_random = static_cast<double>(random_below) / n;
    out.p_brownian = static_cast<double>(brownian_above) / n;

    // D is 0 when observed equals the Brownian mean and 1 when it equals the random mean. The
    // difference must exceed 2^-46 times max(|mean_random|, 1), otherwise D is NaN. For example,
    // means 10 and 4 with observed 7 give D = 0.5.
    const double delta = out.mean_random - out.mean_brownian;
    const double scale = std::max(std::fabs(out.mean_random), 1.0);
    out.valid = std::isfinite(delta) && std::fabs(delta) > scale * std::ldexp(1.0, -46);
    out.D = out.valid ? (out.observed - out.mean_brownian) / delta
                      : std::numeric_limits<double>::quiet_NaN();
    return out;
}

}  // namespace tarnwick::heterogeneity
