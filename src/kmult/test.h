// The permutation test of multivariate K: whole rows of the trait matrix
// (species, all coordinates together) are shuffled among the tips with the
// shuffles of the K test (tarnwick::k::generate_block, drawn on the calling
// thread), and K_mult is recomputed for every shuffle by the pruning pass.
//
// Memory: columns are taken `width` at a time into a centred row-major copy
// and shuffles `batch` at a time, both sized from the budget; every column
// of a shuffle is summed in column order whatever the width, the batch or
// the thread count, so the answer does not depend on them.
//
// Index convention: X is column-major, one row per tip in tip-id order
// (0-based tip i is row i).
#ifndef TARNWICK_KMULT_TEST_H
#define TARNWICK_KMULT_TEST_H

#include <cstdint>
#include <vector>

#include "core/host.h"
#include "k/tree_kernel.h"
#include "kmult/pruning.h"

namespace tarnwick::kmult {

struct Options {
    int nsim = 1;                  // arrangements evaluated
    bool include_observed = false; // the first arrangement is the observed one
    int threads = 1;
    double budget_bytes = 536870912.0;
};

struct Plan {
    int width = 1;  // columns per pass
    int batch = 1;  // shuffles drawn at a time
};

// Columns per pass and shuffles per draw within the budget: the row-major
// copy takes up to half of it, the shuffles (about 1 MiB) at most a quarter,
// the stacks the rest.
Plan plan(const Program& program, int n_tip, int p, int nsim, int threads, double budget_bytes);

struct Result {
    double observed = 0;           // K_mult of the observed arrangement
    std::vector<double> simulated; // K_mult of every arrangement, in order
    double exceedance_count = 0;   // arrangements with K_mult >= observed
    double normalization = 0;
    int width = 0, batch = 0;
};

// Every check, then the test. Throws with the message R shows.
Result run(const tarnwick::tree::Tree& tree, const double* X, long long n_rows, long long p, const Options& options,
           tarnwick::Rng& rng, tarnwick::Interrupt& interrupt);

}  // namespace tarnwick::kmult

#endif
