// Streaming simulation of the two D nulls for one observed binary trait:
// random shuffles of the observed states and thresholded Brownian motion,
// produced and summed in chunks so that memory is bounded by the chunk size
// whatever the number of simulations.
//
// Draw order (calling thread only): chunk by chunk; within a chunk all
// shuffles (Fisher-Yates from the last position down, one uniform each),
// then all Brownian simulations (one normal per edge in stack order). The
// sums of a chunk run in parallel afterwards, so results do not depend on
// the thread count.
//
// Index convention: edge ids are 1-based as in R; tip values are in tip-id
// order; nodes are 0-based inside.
#ifndef TARNWICK_D_STREAM_H
#define TARNWICK_D_STREAM_H

#include "core/host.h"
#include "d/contrasts.h"

#include <cstddef>
#include <vector>

namespace tarnwick::d {

struct DStreamOptions {
    int n_tip = 0;
    int nsim = 0;
    double prop_state1 = 0.5;
    int chunk_size = 256;
    bool return_sims = false;
    int n_threads = 1;
};

struct DStreamResult {
    double observed = 0.0;       // sum of sister-clade differences of the trait
    double mean_random = 0.0;
    double mean_brownian = 0.0;
    double p_random = 0.0;       // share of shuffled sums below the observed sum
    double p_brownian = 0.0;     // share of Brownian sums above the observed sum
    std::vector<double> random;  // every simulated sum, only on request
    std::vector<double> brownian;
};

// Validates the arguments (the routine's messages, in its order), then runs
// the simulation. Polls `interrupt` once per chunk, before its draws.
DStreamResult phylo_d_stream(const double* observed, std::size_t n_observed,
                             const EdgeMatrix& edge, const DStreamOptions& options, Rng& rng,
                             Interrupt& interrupt);

}  // namespace tarnwick::d

#endif
