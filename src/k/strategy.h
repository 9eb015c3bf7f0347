// How a K permutation test on a tree is evaluated: one permutation at a time,
// or fused blocks of permutations that share one sweep over the tree, under
// a memory budget for the block's working arrays.
//
// A block of u permutations and a chunk of g traits needs
// ws(u) = 8 u g (2 n_total + 3) bytes: up messages and down states
// (n_total x u g doubles each) plus shift, mean and output (u g each).
#ifndef TARNWICK_K_STRATEGY_H
#define TARNWICK_K_STRATEGY_H

#include <array>

namespace tarnwick::k {

struct Strategy {
    bool hybrid = true;  // GLS mean through the hybrid vector
    bool fuse = false;
    int block = 1;       // permutations per fused block
    int chunk = 1;       // traits evaluated together
    int n_total = 0;     // nodes in the memory estimate
    int n_total_estimated = 0;
    int rule_block = 1;  // ladder value the budget allows
    bool block_capped_to_nsim = false;
    bool block_capped_to_traits = false;
    bool budget_invalid = false;
    bool gate_traits = false;
    bool gate_tips = false;
    bool gate_budget = false;
    bool gate_nsim = false;
    double budget = 0;     // bytes
    double workspace = 0;  // bytes of the chosen evaluation
};

constexpr double default_budget = 67108864.0;  // 64 MiB

// Block sizes tried, largest first.
const std::array<int, 6>& block_ladder();

// ws(u) for the record's chunk and n_total.
double workspace_bytes(const Strategy& s, int block);

// n_total <= 0 is estimated from the tip count; trait_chunk <= 0 selects
// min(n_traits, 64); a budget that is not positive and finite is replaced by
// the default and flagged.
Strategy select(int n_tip, int n_traits, int nsim, double budget, int n_total, int trait_chunk);

// One permutation at a time: what every thread count other than 1 uses.
void unfuse(Strategy& s);

}  // namespace tarnwick::k

#endif
