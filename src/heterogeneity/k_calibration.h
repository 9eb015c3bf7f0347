// K side of the clade heterogeneity analysis:
//  - per-clade permutation tests of K, run through the K permutation driver
//    with the observed arrangement included;
//  - K of traits simulated by Brownian motion on one tree, in blocks that
//    the batch K kernel evaluates together;
//  - the Brownian null of the among-clade spread of K (the standard
//    deviation of log K across clades, one value per simulation), with
//    per-clade summaries of the simulated K and a Monte Carlo p-value.
//
// Index convention: trees are read by the K readers (0-based nodes inside);
// trait matrices are column-major, one row per tip in tip-id order.
//
// Free of R: normal draws come through tarnwick::Rng on the calling thread,
// interrupt polls through tarnwick::Interrupt; undefined numbers are NaN.
#ifndef TARNWICK_HETEROGENEITY_K_CALIBRATION_H
#define TARNWICK_HETEROGENEITY_K_CALIBRATION_H

#include <cstddef>
#include <vector>

#include "core/host.h"
#include "k/permutation.h"
#include "tree/record.h"

namespace tarnwick::heterogeneity {

// The permutation test of one group of traits that share a tree: n x g
// matrix X, nsim internal shuffles with the observed arrangement first,
// traits 64 at a time, one thread.
tarnwick::k::PermutationResult hetero_k_signal_group(const tarnwick::tree::Record& tree, const double* X, int n, int g, int nsim,
                                               int simulation_chunk, double budget_bytes, Rng& rng,
                                               Interrupt& interrupt);

// Simulations per block: at most `bm_block` and nsim, and few enough that
// the block's trait matrix and the kernel's working arrays stay under 64 MiB.
int bm_block_size(int bm_block, int nsim, int n_tip, int n_total);

// K of nsim traits simulated by Brownian motion (unit rate, root at 0) on
// the tree: per simulation one standard normal draw per non-root node, in
// the preorder of the batch reader. Throws "invalid BM simulation
// dimensions" unless nsim >= 2 and bm_block >= 1, then the batch reader's,
// cache's and kernel's messages. Polls `interrupt` once per block.
std::vector<double> hetero_bm_k(const tarnwick::tree::Record& tree, int nsim, int bm_block, Rng& rng, Interrupt& interrupt);

struct KCalibration {
    std::vector<double> clade_mean;   // NaN for a clade with a degenerate simulation
    std::vector<double> clade_lower;  // 0.025 quantile of the clade's simulated K
    std::vector<double> clade_upper;  // 0.975 quantile
    int nsim_successful = 0;          // simulations whose spread is finite
    bool complete = false;            // every simulation succeeded
    int exceedance_count = 0;         // meaningful only when `complete`
    double P_BM = 0;
    double MCSE_P_BM = 0;
    double BM_mean = 0;
    double BM_upper = 0;              // 0.95 quantile of the spreads
    std::vector<double> null;         // spread of every simulation, NaN where undefined
};

// The calibration on trees[0..C): clade after clade, nsim Brownian
// simulations each, log K folded into per-simulation running moments
// (Welford). A non-positive or non-finite K is data: it makes its clade's
// summaries and its simulation's spread undefined. Throws "invalid BM
// calibration dimensions" unless C >= 2, nsim >= 2 and `observed` is finite.
KCalibration hetero_k_calibrate(const std::vector<tarnwick::tree::Record>& trees, double observed, int nsim, int bm_block,
                                Rng& rng, Interrupt& interrupt);

}  // namespace tarnwick::heterogeneity

#endif
