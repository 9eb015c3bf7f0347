// The symmetric two-state Markov model on a binary crown, conditioned on the
// number of tips in state 1: the likelihood of the observed states, the
// probability of the observed count, and exact sampling of state vectors
// with that count (top-down through the count arrays).
//
// For every node v the arrays P0_v[j] and P1_v[j], j = 0 .. min(tips below
// v, k), hold the probability that exactly j tips below v are in state 1
// given that v is in state 0 (P0) or 1 (P1). Products of many branch
// probabilities underflow double precision long before the 1000-tip limit,
// so they are kept in extended precision (tarnwick::ext_t). Truncating at
// the minority count k keeps the preparation near n_tip * k^2 operations.
//
// Index convention: 0-based nodes of a BinaryCrown.
#ifndef TARNWICK_HETEROGENEITY_BINARY_COUNT_H
#define TARNWICK_HETEROGENEITY_BINARY_COUNT_H

#include <cstddef>
#include <vector>

#include "core/host.h"
#include "heterogeneity/binary_crown.h"

namespace tarnwick::heterogeneity {

// Probability that a branch of length b ends in the other state at rate q:
// -expm1(-2 q b) / 2 (1/2 at q = +Inf).
double binary_change_probability(double q, double b);

class BinaryCountModel {
public:
    BinaryCountModel(const BinaryCrown& crown, int k);

    // Change probabilities and count arrays at rate q.
    void prepare(double q);

    // log P(states | q) by postorder pruning, rescaled at every node; -Inf
    // when a node's partial likelihoods vanish. Needs prepare().
    ext_t log_states(const std::vector<double>& states) const;

    // P(k | q) = (P0_root[k] + P1_root[k]) / 2. Needs prepare().
    ext_t count_probability() const;

    // Draws a state vector with exactly k ones into states[0..n_tip): one
    // uniform for the root's state, then per internal node in preorder one
    // for the split of its count and one for each child's state. Throws
    // "binary count reference has zero probability", "binary count
    // reference split has zero probability", "binary count reference state
    // has zero probability" or "binary reference did not preserve state
    // count".
    void sample(Rng& rng, std::vector<double>& states);

private:
    const BinaryCrown& crown_;
    int k_;
    std::vector<std::size_t> offset_;  // start of each node's arrays
    std::vector<int> length_;          // min(tips below, k) + 1
    std::vector<ext_t> P0_, P1_;
    std::vector<double> e_;            // change probability above each node
    std::vector<int> state_, count_;   // sampled per node
    std::vector<ext_t> left0_, left1_, right0_, right1_, weight_;

    ext_t child_given(int child, int j, int parent_state) const;
};

}  // namespace tarnwick::heterogeneity

#endif
