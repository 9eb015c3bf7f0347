// Taylor-model transitions of the shared generator and Taylor pruning on
// the interval pruning tree, one pattern at a time or through the repeat
// plan that computes each distinct subtree message once. Conventions in
// bounds/taylor.h; the tree's node ids in bounds/tree.h.
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "bounds/phase_timer.h"
#include "bounds/taylor.h"
#include "bounds/tree.h"

namespace tarnwick::bounds::taylor {

namespace hb = tarnwick::bounds;
using hb::down;
using hb::up;

namespace {

constexpr int kSeriesTerms = 18;  // with lambda <= 1/8 the tail is below 1e-30
// At most 24 halvings: a class with Lambda t up to about 0.125 * 2^24 = 2097152 is handled, and a
// larger one throws the stiff scaling overflow.
constexpr int kHalvingBudget = 24;

// Uniformised chain P = I + Q / Lambda as models in the rate variables.
Matrix uniformised(const I* q_box, const int* rate_index, double big_lambda) {
    // Lambda is at least every row's sum of upper rate ends, so each row's off-diagonal entries,
    // each a rate over Lambda, add to at most 1 at their upper ends, up to rounding.
    const I inv = hb::divpos({1.0, 1.0}, hb::point(big_lambda));
    const T one = constant({1.0, 1.0});
    Matrix p;
    for (int j = 0; j < 3; ++j) {
        T row_sum;
        for (int k = 0; k < 3; ++k) {
            if (j == k) continue;
            const int n = j * 3 + k;
            // rate_index runs 1..6, so entries with the same rate number get the same variable u_k
            // and stay correlated through every product below.
            p[n] = scale(variable(q_box[n], rate_index[n] - 1), inv);
            row_sum = sum(row_sum, p[n]);
        }
        // The diagonal is 1 minus the row's off-diagonal models, so each row's models sum to 1 up
        // to the rounding of their coefficients before stochastic tightens the ranges.
        p[j * 3 + j] = difference(one, row_sum);
    }
    stochastic(p);
    return p;
}

// exp(lambda (P - I)) = e^-lambda sum_j lambda^j / j! P^j for lambda <= 1/8,
// from the tabulated powers of P.
Matrix series(const std::vector<Matrix>& powers, I lambda) {
    // powers[0] is the identity, the j = 0 term with weight 1.
    Matrix out = powers[0];
    I w{1.0, 1.0};
    for (int j = 1; j <= kSeriesTerms; ++j) {
        // w becomes lambda^j / j! with one multiply and one divide per term; at lambda = 0.125, j
        // = 2 gives 0.0078125.
        w = hb::divpos(hb::posmul(w, lambda), hb::point(j));
        for (int n = 0; n < 9; ++n) out[n] = sum(out[n], scale(powers[j][n], w));
    }
    // e^-lambda falls as lambda grows, so its lower end comes from lambda.hi and its upper end
    // from lambda.lo clamped at 0.
    const I decay{hb::negexp_point(lambda.hi).lo, hb::negexp_point(hb::clamp0(lambda.lo)).hi};
    // Entries of P^j lie in [0, 1], so the omitted terms add at most
    // lambda^19 / 19! / (1 - lambda / 20) to each entry.
    const double tail = hb::divpos(hb::divpos(hb::posmul(w, lambda), hb::point(19.0)),
                                   hb::sub({1.0, 1.0}, hb::divpos(lambda, hb::point(20.0))))
                            .hi;
    for (T& x : out) {
        x = scale(x, decay);
        // The omitted terms are non-negative, so the tail widens only the upper end of the
        // remainder; a zero remainder becomes [0, tail].
        x.r = is_zero(x.r) ? I{0.0, tail} : I{x.r.lo, up(x.r.hi + tail)};
        x.finish();
    }
    stochastic(out);
    return out;
}

}  // namespace

std::vector<Matrix> transitions(const hb::Tree& tree, const I* q_box, const int* rate_index,
                                const std::vector<std::vector<I>>& bank) {
    TARNWICK_PHASE(taylor_transitions);
    // Lambda is the largest over rows of the sum of off-diagonal upper rate ends, rounded up; rows
    // (0.3, 0.2), (1, 0), (0.5, 0.5) give Lambda = 1.
    double big_lambda = 0.0;
    for (int j = 0; j < 3; ++j) {
        double row = 0.0;
        for (int k = 0; k < 3; ++k)
            if (j != k && q_box[j * 3 + k].hi != 0.0) row = up(row + q_box[j * 3 + k].hi);
        big_lambda = std::max(big_lambda, row);
    }
    // All-zero rates or an infinite sum leave no usable Lambda for P = I + Q / Lambda; the negated
    // test also rejects NaN.
    if (!(big_lambda > 0.0) || !std::isfinite(big_lambda))
        throw hb::Overflow("shared-Q uniformization scale");

    // P^0..P^18 depend only on the box, so they are built once and shared by every branch-length
    // class.
    std::vector<Matrix> powers(kSeriesTerms + 1);
    powers[0] = identity();
    powers[1] = uniformised(q_box, rate_index, big_lambda);
    for (int j = 2; j <= kSeriesTerms; ++j) powers[j] = matmul(powers[j - 1], powers[1]);

    std::vector<Matrix> out;
    out.reserve(tree.lengths.size());
    for (std::size_t cls = 0; cls < tree.lengths.size(); ++cls) {
        I lambda = hb::posmul(hb::point(big_lambda), hb::point(tree.lengths[cls]));
        int halvings = 0;
        // Scaling and squaring: exp(lambda (P - I)) is the square of exp(lambda / 2 (P - I));
        // lambda = 1 is halved three times to 0.125, then the series result is squared three
        // times.
        while (lambda.hi > 0.125) {
            if (halvings == kHalvingBudget) throw hb::Overflow("shared-Q stiff scaling budget");
            lambda = {hb::clamp0(down(lambda.lo / 2.0)), up(lambda.hi / 2.0)};
            ++halvings;
        }
        Matrix p = series(powers, lambda);
        for (int i = 0; i < halvings; ++i) p = matmul(p, p);
        // Meeting with the bank's interval entry keeps each model range no wider than the plain
        // interval transition.
        for (int n = 0; n < 9; ++n) p[n].range = meet(p[n].range, bank[cls][n]);
        out.push_back(p);
    }
    return out;
}

namespace {

void tip_message(Message& out, int state) {
    // NA (INT_MIN) and state 0 give 1 for every state; a state 1..3 gives the indicator, so state
    // 2 gives (0, 1, 0).
    for (int s = 0; s < 3; ++s)
        out.m[s] = constant(state == INT_MIN || state == 0 || state - 1 == s ? I{1.0, 1.0}
                                                                             : I{0.0, 0.0});
    out.scale = 0;
}

void check_three_state_patterns(const hb::Tree& tree, const hb::PatternView& patterns) {
    // Each pattern column holds one state per tip, so the row count must equal the tip count.
    if (patterns.nrow != tree.n_tip) throw std::runtime_error("nuisance patterns do not match the tree");
    const std::size_t size = static_cast<std::size_t>(patterns.nrow) * patterns.ncol;
    for (std::size_t i = 0; i < size; ++i) {
        const int s = patterns.data[i];
        if (s != INT_MIN && (s < 1 || s > 3))
            throw std::runtime_error("nuisance states are outside the declared state space");
    }
}

}  // namespace

std::vector<Likelihood> likelihood(const hb::Tree& tree, const hb::PatternView& patterns,
                                   const std::vector<Matrix>& transitions,
                                   tarnwick::Interrupt& interrupt) {
    check_three_state_patterns(tree, patterns);
    // One message per node, overwritten for each pattern.
    std::vector<Message> node(static_cast<std::size_t>(tree.n_total));
    std::vector<Likelihood> out;
    out.reserve(static_cast<std::size_t>(patterns.ncol));
    for (int j = 0; j < patterns.ncol; ++j) {
        interrupt.every(static_cast<std::uint64_t>(j), 15);
        const int* states = patterns.data + static_cast<std::size_t>(j) * tree.n_tip;
        // Walking the preorder backwards reaches both children of a node before the node, so their
        // messages are current for this pattern.
        for (int i = tree.n_total - 1; i >= 0; --i) {
            const int a = tree.preorder[static_cast<std::size_t>(i)];
            if (a < tree.n_tip) {
                tip_message(node[a], states[a]);
                continue;
            }
            const int c1 = tree.child(a, 0);
            const int c2 = tree.child(a, 1);
            // A child's branch_class picks the transition of the branch between it and this node.
            message(node[a], node[c1], transitions[tree.branch_class[c1]], node[c2],
                    transitions[tree.branch_class[c2]]);
        }
        out.push_back(root_likelihood(node[tree.root]));
    }
    return out;
}

RepeatPlan::RepeatPlan(const hb::Tree& tree, const hb::PatternView& patterns) {
    check_three_state_patterns(tree, patterns);
    const hb::SubtreePlan plan(tree, patterns);
    entries.reserve(plan.entries.size());
    for (const hb::SubtreePlan::Entry& e : plan.entries)
        entries.push_back({e.node, e.first, e.state, e.second});
    root_entry = plan.root_entry;
    distinct_messages = plan.distinct_messages;
    visits_without_reuse = plan.visits_without_reuse;
}

std::vector<Likelihood> RepeatPlan::likelihood(const hb::Tree& tree,
                                               const std::vector<Matrix>& transitions,
                                               tarnwick::Interrupt& interrupt) const {
    TARNWICK_PHASE(repeat_plan);
    // An entry's message is needed only as it arrives at its parent: each
    // non-root entry keeps its message transported up its own branch, so
    // that a subtree shared by many parents is carried up once.
    std::vector<PreparedMatrix> prepared;
    prepared.reserve(transitions.size());
    // One prepared matrix per class, reused by every transport along a branch of that class.
    for (const Matrix& p : transitions) prepared.push_back(prepare(p));
    std::vector<Transported> up_branch(entries.size());
    std::vector<double> up_magnitude(entries.size() * 3);
    std::vector<std::int64_t> exponent(entries.size(), 0);
    std::vector<int> root_of(entries.size(), -1);
    // Walking columns backwards leaves, for each root entry, the smallest column that uses it,
    // where the copy loop below starts its scan.
    for (std::size_t j = root_entry.size(); j-- > 0;)
        root_of[static_cast<std::size_t>(root_entry[j])] = static_cast<int>(j);  // first column
    std::vector<Likelihood> out(root_entry.size());
    Message m;
    double m_magnitude[3];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        interrupt.every(i, 255);
        const Entry& e = entries[i];
        if (e.first < 0) {
            tip_message(m, e.state);
            for (double& x : m_magnitude) x = 0.0;  // constant models
        } else {
            const auto c1 = static_cast<std::size_t>(e.first);
            const auto c2 = static_cast<std::size_t>(e.second);
            // The up_branch and exponent of both children are read here, so child entries must
            // come before their parent in entries.
            join(m, m_magnitude, up_branch[c1], &up_magnitude[c1 * 3], exponent[c1], up_branch[c2],
                 &up_magnitude[c2 * 3], exponent[c2]);
        }
        // The scale is stored per entry so the parent's join can add the exponents its children
        // removed.
        exponent[i] = m.scale;
        if (e.node == tree.root) {
            const Likelihood l = root_likelihood(m);
            // Patterns with the same whole-tree pattern share a root entry; each of their columns
            // gets a copy of the one likelihood.
            for (std::size_t j = static_cast<std::size_t>(root_of[i]); j < root_entry.size(); ++j)
                if (root_entry[j] == static_cast<int>(i)) out[j] = l;
        } else {
            const int parent = tree.parent[static_cast<std::size_t>(e.node)];
            // The last argument is true when this node is its parent's child 0, so the multiply
            // into the constant 1 happens once here rather than in every parent join that reuses
            // this transported message.
            transport(up_branch[i], &up_magnitude[i * 3], m, m_magnitude,
                      prepared[static_cast<std::size_t>(tree.branch_class[e.node])],
                      tree.child(parent, 0) == e.node);
        }
    }
    return out;
}

}  // namespace tarnwick::bounds::taylor
