// The K permutation test on a tree: tip values are shuffled among the tips
// (shuffles drawn from the host generator, or rows supplied by the caller),
// K is recomputed for every shuffle with the fused tree kernel, and the
// p-value of each trait is the share of shuffles whose K is at least the
// observed one. Evaluation is fused in blocks on the calling thread, or one
// permutation at a time over worker threads; the answer is the same.
//
// Index convention: supplied permutations are 1-based (nsim x n_tip,
// column-major; row s, column i: the row of X whose values go to tip i) and
// converted to 0-based rows; X is column-major, one row per tip in tip-id
// order; sim_K is nsim x p, column-major.
#ifndef TARNWICK_K_PERMUTATION_H
#define TARNWICK_K_PERMUTATION_H

#include <cstdint>
#include <vector>

#include "core/host.h"
#include "tree/record.h"
#include "k/tree_kernel.h"

namespace tarnwick::k {

struct PermutationOptions {
    int nsim = 0;
    int trait_chunk = 64;
    bool include_observed = false;  // internal shuffles only: permutation 0 is the identity
    int n_threads = 1;
    int simulation_chunk = 1;       // shuffles generated per batch (one at a time)
    double budget_bytes = 67108864.0;  // memory budget of a fused block
};

// A validated test, ready to run.
struct PreparedTest {
    Tree tree;
    Cache cache;
    std::vector<double> hybrid;
    const double* X = nullptr;
    int p = 0;
    int threads = 1;  // effective team size
    PermutationOptions options;
};

// Every check before a permutation is drawn, in order: the counts, the strict
// tree reader, the shape and finiteness of X, the cache, the thread count.
PreparedTest prepare_permutation_test(const Record& compiled_tree, const double* X, long long n_rows,
                                      long long n_traits, const PermutationOptions& options);

// A supplied matrix: nsim rows, one column per tip, each row a permutation
// of 1..n_tip.
void check_permutations(const PreparedTest& test, const int* permutations, long long n_rows, long long n_cols);

struct PermutationResult {
    std::vector<double> K;
    std::vector<double> P;                 // NaN where the observed K is not finite
    std::vector<double> exceedance_count;
    std::vector<int> nsim_successful;
    int n_randomizations = 0;
    std::vector<double> MCSE_P;            // NaN where undefined
    bool include_observed = false;         // as applied (internal shuffles only)
};

// Runs the test. permutations == nullptr draws shuffles from `rng` on the
// calling thread; sim_K, when not null, receives every simulated K.
// `interrupt` is polled between blocks and batches on the calling thread.
PermutationResult run_permutation_test(const PreparedTest& test, const int* permutations, double* sim_K,
                                       tarnwick::Rng& rng, tarnwick::Interrupt& interrupt);

}  // namespace tarnwick::k

#endif
