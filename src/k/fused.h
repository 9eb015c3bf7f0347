// Fused evaluation of K under permutations of the tip values: one sweep over
// the tree handles a block of m permutations x tn traits, so each node's
// children and precisions are read once per block. The GLS mean of a
// permuted trait is one dot product with the hybrid vector (the row sums of
// C^-1), which replaces the first up and down pass of the tree kernel.
//
// Index convention: permutation rows are 0-based tip indices (row k, entry i:
// the row of X whose values go to tip i); X is column-major, n_tip x p.
// Block arrays are node-major with h = tn * B columns, column k * tn + j for
// permutation k and trait j.
#ifndef TARNWICK_K_FUSED_H
#define TARNWICK_K_FUSED_H

#include <cstdint>
#include <utility>
#include <vector>

#include "core/host.h"
#include "core/shuffle.h"
#include "k/tree_kernel.h"

namespace tarnwick::k {

// Working arrays of blocks of up to `capacity` permutations x `width` traits
// on one tree: up messages (n_total x h), down states of the current path
// from the root (one row per depth, x h), shift, mean and output (h each),
// extended-precision sums, and the tree's constants laid out by row. Row r
// holds the node at preorder position r, so the up pass (reverse preorder)
// and the down pass (preorder) stream through memory. In preorder a node's
// subtree follows it, and the next node at its depth comes after that
// subtree, so the down state at a depth is read by all the node's children
// before it is overwritten.
struct Workspace {
    int n_total = 0, width = 0, capacity = 0;
    std::vector<double> up, down, shift, mean, out;
    std::vector<tarnwick::ext_t> numerator, denominator;
    std::vector<tarnwick::ext_t> partial;    // 4 x h interleaved partial sums
    // By row: depth (root 0), tip flag, 1 / b_v, h_v, 1 / P_v (internal rows).
    std::vector<int> depth;
    std::vector<char> tip_row;
    std::vector<double> inv_branch, interpolation;
    std::vector<tarnwick::ext_t> inv_precision;
    // Children of each row (CSR by row), with their outgoing precisions.
    std::vector<int> child_ptr, child_rows;
    std::vector<double> child_precision;
    std::vector<int> internal_rows;          // increasing
    std::vector<std::pair<int, int>> tips;   // (row, tip id), increasing rows
    // The hybrid vector in tip-row order (filled by the first block on a new
    // hybrid vector), and the shifted tip values of every column (n_tip x h,
    // column-major).
    std::vector<double> hybrid_by_tip, values;
    const double* hybrid_source = nullptr;

    Workspace() = default;
    Workspace(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache, int width, int capacity);
};

// Depths below the root of the deepest node, plus one: the rows of down
// states a workspace holds per column.
std::size_t depth_levels(const tarnwick::tree::Tree& tree);

// Fills m rows of n_tip entries: row k is permutation number first + k of the
// run, the identity shuffled by fisher_yates, except permutation 0 when
// include_observed (left as the identity). Calling thread only.
void generate_block(int* destination, int m, int n_tip, std::int64_t first, bool include_observed,
                    tarnwick::Rng& rng);

// The same permutations as generate_block, as values rather than indices:
// row k holds n_tip records of p doubles, record i the values X gives tip i
// under permutation first + k (the records of X shuffled by
// fisher_yates_records, with the draws of fisher_yates). For few traits it
// spares the evaluation a random read of X per tip. Calling thread only.
void generate_value_block(double* destination, int m, int n_tip, const double* X, int p, std::int64_t first,
                          bool include_observed, tarnwick::Rng& rng);

// The identity row of generate_value_block: record i holds row i of X.
void identity_values(double* row, int n_tip, const double* X, int p);

// Records per tip up to which permutations are drawn as values.
constexpr int kMaxValueRecord = 8;

// K of m permutations x tn traits (t0 .. t0 + tn - 1) into ws.out[k * tn + j]
// (NaN where the quadratic forms are degenerate); the GLS means come from the
// hybrid vector. ws must have been built for this tree and cache. Throws on
// inconsistent sizes, which validated input never gives.
void compute_block(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache, const std::vector<double>& hybrid,
                   const double* X, int p, int t0, int tn, const int* permutations, int m, int B, Workspace& ws);

// compute_block on rows of generate_value_block (p doubles per record).
void compute_block_values(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache, const std::vector<double>& hybrid,
                          const double* values, int p, int t0, int tn, int m, int B, Workspace& ws);

// K of all p traits under one permutation, trait_chunk traits per sweep,
// into out[0..p) (NaN first). ws must hold min(trait_chunk, p) traits.
void compute_one_hybrid(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache, const std::vector<double>& hybrid,
                        const double* X, int p, const int* permutation, int trait_chunk, double* out,
                        Workspace& ws);

// compute_one_hybrid on one row of generate_value_block.
void compute_one_hybrid_values(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache, const std::vector<double>& hybrid,
                               const double* values, int p, int trait_chunk, double* out, Workspace& ws);

}  // namespace tarnwick::k

#endif
