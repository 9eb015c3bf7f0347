// Count-conditioned two-state model on a binary crown (see binary_count.h).
#include "heterogeneity/binary_count.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::heterogeneity {

// The expm1 form keeps precision when q*b is small. For example, q = 1 and b = 0.5 give (1 -
// e^-1)/2 ≈ 0.316. At q = +Inf, expm1 returns -1, so the result is 1/2.
double binary_change_probability(double q, double b) { return -0.5 * std::expm1(-2.0 * q * b); }

// Lays the count arrays of all nodes back to back in P0_ and P1_. Node v owns min(tips below v, k)
// + 1 entries starting at offset_[v], and offset_[n] holds the total. The scratch buffers get k +
// 1 entries, the widest any node can need.
BinaryCountModel::BinaryCountModel(const BinaryCrown& crown, int k)
    : crown_(crown), k_(k) {
    const int n = crown.tree.n_total;
    offset_.resize(n + 1);
    length_.resize(n);
    std::size_t total = 0;
    for (int v = 0; v < n; ++v) {
        offset_[v] = total;
        length_[v] = std::min(crown.tips_below[v], k) + 1;
        total += length_[v];
    }
    offset_[n] = total;
    P0_.assign(total, 0.0L);
    P1_.assign(total, 0.0L);
    e_.assign(n, 0.0);
    state_.assign(n, 0);
    count_.assign(n, 0);
    const std::size_t widest = static_cast<std::size_t>(k) + 1;
    left0_.resize(widest);
    left1_.resize(widest);
    right0_.resize(widest);
    right1_.resize(widest);
    weight_.resize(widest);
}

void BinaryCountModel::prepare(double q) {
    const BinaryCrown& c = crown_;
    for (int v = 0; v < c.tree.n_total; ++v)
        e_[v] = v == c.tree.root ? 0.0 : binary_change_probability(q, c.tree.branch_length[v]);
    for (int v : c.tree.postorder) {
        ext_t* p0 = P0_.data() + offset_[v];
        ext_t* p1 = P1_.data() + offset_[v];
        const int len = length_[v];
        std::fill(p0, p0 + len, 0.0L);
        std::fill(p1, p1 + len, 0.0L);
        // A tip in state 0 has exactly 0 ones below it, and a tip in state 1 has exactly one.
        // Writing p1[1] needs k >= 1, so that the tip's array has two entries.
        if (v < c.tree.n_tip) {
            p0[0] = 1.0L;
            p1[1] = 1.0L;
            continue;
        }
        const int a = c.first_child[v], b = c.second_child[v];
        const ext_t ea = e_[a], eb = e_[b];
        const ext_t* a0 = P0_.data() + offset_[a];
        const ext_t* a1 = P1_.data() + offset_[a];
        const ext_t* b0 = P0_.data() + offset_[b];
        const ext_t* b1 = P1_.data() + offset_[b];
        // Probabilities of j ones below each child, given v's state.
        for (int j = 0; j < length_[a]; ++j) {
            left0_[j] = (1.0L - ea) * a0[j] + ea * a1[j];
            left1_[j] = ea * a0[j] + (1.0L - ea) * a1[j];
        }
        for (int i = 0; i < length_[b]; ++i) {
            right0_[i] = (1.0L - eb) * b0[i] + eb * b1[i];
            right1_[i] = eb * b0[i] + (1.0L - eb) * b1[i];
        }
        // Convolves the two children's count distributions and drops every total j + i above len -
        // 1. For example, with len = 3 and j = 1, only i = 0 and i = 1 are added.
        for (int j = 0; j < length_[a]; ++j) {
            const int top = std::min(length_[b], len - j);
            for (int i = 0; i < top; ++i) {
                p0[j + i] += left0_[j] * right0_[i];
                p1[j + i] += left1_[j] * right1_[i];
            }
        }
    }
}

// Divides each node's pair by its larger entry and adds the log of that factor, so long products
// do not underflow. The last step adds the log of the root pair's average, which gives each root
// state weight 1/2.
ext_t BinaryCountModel::log_states(const std::vector<double>& states) const {
    const BinaryCrown& c = crown_;
    // Partial likelihoods of states 0 and 1 per node.
    std::vector<ext_t> L0(c.tree.n_total), L1(c.tree.n_total);
    ext_t log_scale = 0;
    for (int v : c.tree.postorder) {
        if (v < c.tree.n_tip) {
            // Any nonzero state value counts as state 1.
            L0[v] = states[v] == 0.0 ? 1.0L : 0.0L;
            L1[v] = states[v] == 0.0 ? 0.0L : 1.0L;
            continue;
        }
        ext_t stay = 1.0L, change = 1.0L;
        for (int child : {c.first_child[v], c.second_child[v]}) {
            const ext_t e = e_[child];
            stay *= (1.0L - e) * L0[child] + e * L1[child];
            change *= e * L0[child] + (1.0L - e) * L1[child];
        }
        const ext_t m = stay > change ? stay : change;
        // This also catches NaN from the products, because NaN > 0 is false.
        if (!(m > 0.0L)) return -std::numeric_limits<ext_t>::infinity();
        L0[v] = stay / m;
        L1[v] = change / m;
        log_scale += std::log(m);
    }
    return log_scale + std::log((L0[c.tree.root] + L1[c.tree.root]) / 2.0L);
}

ext_t BinaryCountModel::count_probability() const {
    // The root has every tip below it, so for k <= n_tip its arrays have k + 1 entries and entry k
    // is the last.
    const std::size_t at = offset_[crown_.tree.root] + k_;
    return (P0_[at] + P1_[at]) / 2.0L;
}

ext_t BinaryCountModel::child_given(int child, int j, int parent_state) const {
    const ext_t e = e_[child];
    const ext_t p0 = P0_[offset_[child] + j], p1 = P1_[offset_[child] + j];
    return parent_state == 0 ? (1.0L - e) * p0 + e * p1 : e * p0 + (1.0L - e) * p1;
}

// Draws from P(states | k ones). The root's state is drawn from its probabilities at count k. Each
// internal node then splits its count g between its children, in proportion to the children's
// count probabilities given its state. Each child's state is then drawn given that child's count.
// Needs prepare().
void BinaryCountModel::sample(Rng& rng, std::vector<double>& states) {
    const BinaryCrown& c = crown_;
    const int root = c.tree.root;
    const ext_t root0 = P0_[offset_[root] + k_], root1 = P1_[offset_[root] + k_];
    const ext_t d = root0 + root1;
    if (!(d > 0.0L)) throw std::runtime_error("binary count reference has zero probability");
    // State 1 is chosen when root0 <= d times the uniform. For example, root0 = 0.3 and root1 =
    // 0.1 give state 0 with probability 0.75.
    state_[root] = root0 <= d * static_cast<ext_t>(rng.runif(0.0, 1.0)) ? 1 : 0;
    count_[root] = k_;

    for (int v : c.tree.preorder) {
        if (v < c.tree.n_tip) continue;
        const int s = state_[v], g = count_[v];
        const int a = c.first_child[v], b = c.second_child[v];
        // The first child can take i ones only if i fits its own array and g - i fits the second
        // child's. For example, g = 3 with array lengths 3 and 2 allows only i = 2.
        const int lo = std::max(0, g - (length_[b] - 1));
        const int hi = std::min(g, length_[a] - 1);
        ext_t total = 0;
        for (int i = lo; i <= hi; ++i) {
            weight_[i - lo] = child_given(a, i, s) * child_given(b, g - i, s);
            total += weight_[i - lo];
        }
        if (lo > hi || !(total > 0.0L))
            throw std::runtime_error("binary count reference split has zero probability");
        const ext_t target = static_cast<ext_t>(rng.runif(0.0, 1.0)) * total;
        // Defaults to hi in case rounding leaves the running sum just short of target.
        int split = hi;
        ext_t running = 0;
        for (int i = lo; i <= hi; ++i) {
            running += weight_[i - lo];
            if (running > target) {
                split = i;
                break;
            }
        }
        count_[a] = split;
        count_[b] = g - split;
        for (int child : {a, b}) {
            const ext_t e = e_[child];
            const ext_t p0 = s == 0 ? 1.0L - e : e;
            const int j = count_[child];
            const ext_t stay0 = p0 * P0_[offset_[child] + j];
            const ext_t P = stay0 + (1.0L - p0) * P1_[offset_[child] + j];
            if (!(P > 0.0L))
                throw std::runtime_error("binary count reference state has zero probability");
            // The child takes state 0 with probability stay0 / P, that is, given its parent's
            // state and its own sampled count.
            state_[child] = stay0 <= P * static_cast<ext_t>(rng.runif(0.0, 1.0)) ? 1 : 0;
        }
    }
    int ones = 0;
    for (int t = 0; t < c.tree.n_tip; ++t) {
        states[t] = state_[t];
        ones += state_[t];
    }
    // The top-down walk fixes every tip's count, so the tip states should sum to k; a mismatch
    // throws.
    if (ones != k_) throw std::runtime_error("binary reference did not preserve state count");
}

}  // namespace tarnwick::heterogeneity
