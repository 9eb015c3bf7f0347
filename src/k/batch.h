// Batch K on a tree: the native tree from the lenient record reader
// (tree/record_reader.h: alternative field names, 0- or 1-based offsets and
// child ids, traversals rebuilt), its precision cache, and K with GLS means
// for many traits in linear time.
// Used by fast_k_tree_batch_cpp and by the Brownian simulations of the clade
// heterogeneity calibration; nothing here touches R.
//
// Index convention: the returned tarnwick::tree::Tree is 0-based throughout (tips
// 0..n_tip-1, root's parent -1), whatever base the record used. Trait
// matrices are column-major, one row per tip in tip-id order.
#ifndef TARNWICK_K_BATCH_H
#define TARNWICK_K_BATCH_H

#include <vector>

#include "tree/record.h"
#include "k/tree_kernel.h"

namespace tarnwick::k {

Tree read_batch_tree(const Record& compiled_tree);
// The checks of read_batch_tree that a native tree built from an edge
// matrix can still fail (a branch that is not positive), for callers that
// hold the tree itself; same messages.
void check_batch_tree(const Tree& tree);

struct BatchCache {
    std::vector<double> outgoing_precision;  // w_v
    std::vector<double> interpolation;       // h_v clamped to [0, 1]; 1 at tips
    double sum_inv = 0;                      // S = 1'C^-1 1
    double normalization = 0;                // (tr C - n_tip / S) / (n_tip - 1)
};

BatchCache build_batch_cache(const Tree& tree);

// The shape checks of the batch routine, in its order: one row per tip, at
// least one trait, a positive trait chunk.
void check_batch_input(const Tree& tree, long long n_rows, long long n_traits, int trait_chunk);

struct BatchResult {
    std::vector<double> K;
    std::vector<double> gls_mean;     // in the units of X
    std::vector<double> numerator;    // e'e
    std::vector<double> denominator;  // e'C^-1 e
};

// K of every column of the n_tip x p matrix X, trait_chunk columns at a time
// (working memory 2 * n_total * chunk doubles). Throws on any non-finite
// value of X or intermediate; no partial result.
BatchResult batch_k(const Tree& tree, const BatchCache& cache, const double* X, int p, int trait_chunk);

}  // namespace tarnwick::k

#endif
