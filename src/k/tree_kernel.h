// Blomberg's K on a tree in linear time: the K reading of the compiled tree
// record and the precision cache of Gaussian message passing under
// Brownian motion.
//
// K = (e'e / e'C^-1 e) / ((tr C - n / 1'C^-1 1) / (n - 1)), e the trait minus
// its GLS mean. A postorder pass condenses each subtree into a precision; a
// preorder pass interpolates the expected value of every internal node given
// the tips with the root held at 0. Nothing here forms C.
//
// Index convention: the record holds 1-based node ids and offsets; every
// array here is 0-based (tips 0..n_tip-1, internal nodes n_tip..n_total-1,
// the root's parent is -1). Tip i carries row i of the trait matrix.
// Sums over tips, children or nodes are accumulated in tarnwick::ext_t
// (long double, a 64-bit significand on x86-64) and stored as doubles.
#ifndef TARNWICK_K_TREE_KERNEL_H
#define TARNWICK_K_TREE_KERNEL_H

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tree/record.h"
#include "tree/tree.h"

namespace tarnwick::k {

using tree::doubles;
using tree::Field;
using tree::has;
using tree::ints;
using tree::is_int32;
using tree::Record;
using tree::scalar_int;
using tree::Storage;

// The K routines' thread argument: n <= 0 throws "n_threads must be
// positive."; otherwise n capped at the runtime's maximum.
int effective_threads(int n);

// K reads the native tree as it is; the trace of C is summed from the root
// distances when the cache is built.
using tree::Tree;

struct Cache {
    std::vector<double> outgoing_precision;  // w_v, sent by v's subtree to its parent
    std::vector<double> schur_precision;     // P_v, of v's value given its subtree's tips
    double sum_inv = 0;                      // S = 1'C^-1 1
    double normalization = 0;                // (tr C - n_tip / S) / (n_tip - 1)
};

// The canonical reading of the record (tree/record_reader.h) with positive
// non-root branches and tips at finite distances from the root.
Tree parse_tree(const Record& compiled_tree);

Cache build_cache(const Tree& tree);

// Precision of v's value given its subtree's tips, from the outgoing
// precisions of its children (postorder): 1 / b_v at a tip, their sum at an
// internal node, 0 for an internal node without children.
double subtree_precision(const Tree& tree, const std::vector<double>& outgoing, int v);

// The postorder pass that both K caches (build_cache here, build_batch_cache
// in k/batch.h) are built on: the subtree precision c_v of every node and the
// precision w_v it sends to its parent, 1 / (1 / c_v + b_v) above an internal
// node and c_v itself at a tip or the root. Fails with "tree Schur-complement
// precision is not finite and positive." for c_v and with `outgoing_message`
// for w_v; `visit(v, c, w)` runs after node v, before the next node.
template <class Visit>
void precision_pass(const Tree& tree, const char* outgoing_message, std::vector<double>& outgoing, Visit visit);

// Interpolation weight h_v of the preorder pass: 1 at a tip, b_v * w_v at an
// internal node (the share of v's expectation taken from its own subtree).
inline double interpolation(const Tree& tree, const Cache& cache, int v) {
    return tree.is_tip(v) ? 1.0 : tree.branch_length[v] * cache.outgoing_precision[v];
}

// The row sums of C^-1, one per tip (the hybrid vector): the GLS mean of y is
// sum_i omega_i y_i / S.
std::vector<double> hybrid_vector(const Tree& tree, const Cache& cache);

template <class Visit>
void precision_pass(const Tree& t, const char* outgoing_message, std::vector<double>& outgoing, Visit visit) {
    const auto positive_finite = [](double x) { return std::isfinite(x) && x > 0; };
    outgoing.assign(static_cast<std::size_t>(t.n_total), 0.0);
    for (int v : t.postorder) {
        const double b = t.branch_length[v];
        const double c = subtree_precision(t, outgoing, v);
        if (!positive_finite(c)) throw std::runtime_error("tree Schur-complement precision is not finite and positive.");
        double w = c;
        if (!t.is_tip(v) && v != t.root) {
            w = 1.0 / (1.0 / c + b);
            if (!positive_finite(w)) throw std::runtime_error(outgoing_message);
        }
        visit(v, c, w);
        outgoing[v] = w;
    }
}

}  // namespace tarnwick::k

#endif
