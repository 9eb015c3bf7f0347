/*
 * Chooses how a K permutation test is evaluated: fused blocks of permutations sharing one tree
 * sweep, or one permutation at a time. The choice depends on gates on tip count, trait count,
 * budget and nsim, and on the largest ladder rung whose workspace fits the memory budget. unfuse
 * is the common fallback and also what multithreaded runs use.
 */
#include "k/strategy.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::k {

const std::array<int, 6>& block_ladder() {
    static const std::array<int, 6> ladder = {64, 32, 16, 8, 4, 1};
    return ladder;
}

double workspace_bytes(const Strategy& s, int block) {
    return 8.0 * block * s.chunk * (2.0 * s.n_total + 3.0);
}

void unfuse(Strategy& s) {
    s.fuse = false;
    s.block = 1;
    s.rule_block = 1;
    s.workspace = workspace_bytes(s, 1);
}

Strategy select(int n_tip, int n_traits, int nsim, double budget, int n_total, int trait_chunk) {
    Strategy s;
    const int f = std::max(1, n_traits);
    // f keeps zero traits from giving a chunk of 0.
    s.chunk = trait_chunk <= 0 ? (n_traits < 64 ? f : 64) : std::min(trait_chunk, f);
    if (n_total <= 0) {
        const long long m = std::max(2, n_tip);
        // Estimates 2m - 1 nodes, the size of a fully bifurcating tree on m tips.
        s.n_total = static_cast<int>(std::max(2 * m - 1, m + 1));
        s.n_total_estimated = 1;
    } else {
        s.n_total = n_total;
    }
    if (std::isfinite(budget) && budget > 0) {
        s.budget = budget;
    } else {
        s.budget = default_budget;
        s.budget_invalid = true;
    }
    s.hybrid = true;
    s.gate_nsim = nsim <= 1;

    s.gate_budget = workspace_bytes(s, 1) > s.budget;
    if (n_tip > 10000) {
        s.gate_traits = true;
        s.gate_tips = true;
    } else {
        const int threshold = n_tip <= 500 ? 10 : 5;
        s.gate_traits = f > threshold;
    }
    // Fusing needs at least two tips, no gate raised, and at least two simulations.
    if (n_tip > 1 && !s.gate_tips && !s.gate_traits && !s.gate_budget && nsim >= 2) {
        s.fuse = true;
        int u = 1;
        // Takes the largest rung whose workspace fits; if none fits, u stays 1 and the block below
        // ends up unfused.
        for (int rung : block_ladder()) {
            if (workspace_bytes(s, rung) <= s.budget) {
                u = rung;
                break;
            }
        }
        s.rule_block = u;
        s.block_capped_to_nsim = u > nsim;
        const int w = std::min(u, nsim);
        const int cap = n_traits <= 2 ? 32 : 4;
        // Example: 100 tips, 3 traits, nsim 1000 gives chunk 3 and n_total 199, so ws(u) = 9624 u.
        // Rung 64 fits 64 MiB, w = 64, cap 4, so block 4 and block_capped_to_traits is set.
        s.block = std::min(cap, w);
        s.block_capped_to_traits = cap < w;
        // A block of 1 gains nothing from fusing, so it falls through to unfuse.
        if (s.block >= 2) {
            s.workspace = workspace_bytes(s, s.block);
            return s;
        }
    }
    unfuse(s);
    return s;
}

}  // namespace tarnwick::k
