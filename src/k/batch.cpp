/*
 * Reads and checks a native tree for batch K, precomputes its per-tree cache, and computes K with
 * GLS means for many trait columns. build_batch_cache must be run on the same tree that batch_k is
 * given. batch_k reads X as n_tip rows per column, trait_chunk columns at a time. Each chunk runs
 * batch_passes twice over node-major arrays: an up pass of precision-weighted child averages, then
 * a down pass of interpolated node states. The first run uses shifted values and gives the GLS
 * mean; the second uses residuals and gives e'e and e'C^-1 e.
 */
#include "k/batch.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/host.h"
#include "tree/record_reader.h"

namespace tarnwick::k {

using tarnwick::ext_t;

namespace {


bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// One message serves both read_batch_tree (through the reader policy) and check_batch_tree, so
// either route reports a non-positive branch with the same text.
const char* const nonpositive_branch = "fast_k_tree_batch_cpp currently requires strictly positive branch lengths.";

// Finite branch lengths can still add up to an infinite root distance, so depths are checked after
// the lengths themselves.
void require_finite_depths(const Tree& t) {
    for (double d : tarnwick::tree::root_distances(t)) {
        if (!std::isfinite(d)) fail("compiled_tree root distances are not finite.");
    }
}

}  // namespace

Tree read_batch_tree(const Record& record) {
    tarnwick::tree::ReaderPolicy policy;
    policy.invalid_length = "compiled_tree branch_length_by_node must contain only finite values.";
    policy.negative_root_is_absent = true;
    policy.root_parent_while_linking = true;
    policy.nonpositive_branch = nonpositive_branch;
    Tree t = tarnwick::tree::read_tree_record(record, policy);
    require_finite_depths(t);
    return t;
}

void check_batch_tree(const Tree& t) {
    // The root's branch is exempt. !(b > 0) also rejects NaN lengths, which a plain b <= 0 test
    // would let through.
    for (int v = 0; v < t.n_total; ++v) {
        if (v != t.root && !(t.branch_length[v] > 0)) fail(nonpositive_branch);
    }
    require_finite_depths(t);
}

BatchCache build_batch_cache(const Tree& t) {
    const char* schur = "tree Schur-complement precision is not finite and positive.";
    const std::size_t n = static_cast<std::size_t>(t.n_total);
    BatchCache cache;
    // Every node starts at 1, so tips and the root keep h = 1; the callback below overwrites only
    // internal non-root nodes.
    cache.interpolation.assign(n, 1.0);
    precision_pass(t, schur, cache.outgoing_precision, [&](int v, double, double w) {
        if (t.is_tip(v) || v == t.root) return;
        // h = w * b, clamped to [0, 1]: w = 2 and b = 0.3 give 0.6, while w = 5 and b = 0.3 give
        // 1.5, which is stored as 1.
        const double h = w * t.branch_length[v];
        if (!std::isfinite(h)) fail("tree state interpolation is not finite.");
        cache.interpolation[v] = std::min(1.0, std::max(0.0, h));
    });

    std::vector<double> g(n, 0.0);
    // Runs in preorder from position 1, so the root's g stays 0. g_v = g_p + (1 - g_p) h_v stays
    // in [0, 1]; h = 0.5 twice gives 0.5, then 0.75.
    for (std::size_t k = 1; k < n; ++k) {
        const int v = t.preorder[k];
        const double gp = g[t.parent[v]];
        g[v] = gp + (1.0 - gp) * cache.interpolation[v];
    }
    const std::vector<double> depth = tarnwick::tree::root_distances(t);
    ext_t sum_inv = 0, trace = 0;
    for (int i = 0; i < t.n_tip; ++i) {
        // S sums (1 - g_parent) / b over the tips, and tr C is the sum of tip depths; tips are
        // node ids 0..n_tip-1.
        sum_inv += (1.0 - g[t.parent[i]]) / t.branch_length[i];
        trace += depth[i];
    }
    cache.sum_inv = static_cast<double>(sum_inv);
    if (!positive_finite(cache.sum_inv)) fail("1'Q1 is not finite and positive for compiled_tree.");
    // With a single tip the divisor is 0, so the result is not finite and the check below fails.
    cache.normalization =
        (static_cast<double>(trace) - t.n_tip / cache.sum_inv) / static_cast<double>(t.n_tip - 1);
    if (!positive_finite(cache.normalization)) {
        fail("the Brownian-tree K normalization is not finite and positive.");
    }
    return cache;
}

void check_batch_input(const Tree& t, long long n_rows, long long n_traits, int trait_chunk) {
    if (n_rows != t.n_tip) fail("X must have one row per compiled_tree tip (in tip-id order).");
    if (n_traits < 1) fail("X must contain at least one trait column.");
    if (trait_chunk < 1) fail("trait_chunk must be a positive integer.");
}

namespace {

// Up and down passes of one chunk: U (messages) and D (states) are
// node-major, n_total x tn. The tip rows of U hold the shifted values on
// entry; D is filled for internal nodes only (tips are never parents).
void batch_passes(const Tree& t, const BatchCache& cache, int tn, std::vector<double>& U,
                  std::vector<double>& D, std::vector<ext_t>& acc) {
    const std::size_t w = static_cast<std::size_t>(tn);
    // Postorder puts every child before its parent, so each child's U is final when the parent
    // averages the children with weights w_c.
    for (int v : t.postorder) {
        if (t.is_tip(v)) continue;
        ext_t precision = 0;
        std::fill(acc.begin(), acc.end(), ext_t(0));
        for (int k = t.child_ptr[v]; k < t.child_ptr[v + 1]; ++k) {
            const int ch = t.children[k];
            const ext_t wc = cache.outgoing_precision[ch];
            precision += wc;
            const double* u = &U[ch * w];
            for (std::size_t j = 0; j < w; ++j) acc[j] += wc * u[j];
        }
        const double P = static_cast<double>(precision);
        if (!positive_finite(P)) fail("tree Schur-complement precision is not finite and positive.");
        double* out = &U[v * w];
        for (std::size_t j = 0; j < w; ++j) {
            out[j] = static_cast<double>(acc[j] / P);
            if (!std::isfinite(out[j])) fail("tree Gaussian messages are not finite.");
        }
    }
    // The root's state is 0. Preorder then starts at position 1, so each parent's state is set
    // before its children read it.
    std::fill(D.begin() + t.root * w, D.begin() + (t.root + 1) * w, 0.0);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        const int v = t.preorder[k];
        if (t.is_tip(v)) continue;
        const double h = cache.interpolation[v];
        const double* dp = &D[t.parent[v] * w];
        const double* u = &U[v * w];
        double* d = &D[v * w];
        for (std::size_t j = 0; j < w; ++j) {
            d[j] = dp[j] + h * (u[j] - dp[j]);
            if (!std::isfinite(d[j])) fail("tree Gaussian states are not finite.");
        }
    }
}

}  // namespace

BatchResult batch_k(const Tree& t, const BatchCache& cache, const double* X, int p, int trait_chunk) {
    const std::size_t n_tip = static_cast<std::size_t>(t.n_tip);
    const std::size_t n = static_cast<std::size_t>(t.n_total);
    // Arrays are sized for the first chunk and shrunk for a shorter last one: p = 10 with chunk 4
    // runs t0 = 0, 4, 8 with widths 4, 4, 2.
    const int chunk = std::min(trait_chunk, p);
    BatchResult r;
    r.K.assign(p, 0.0);
    r.gls_mean.assign(p, 0.0);
    r.numerator.assign(p, 0.0);
    r.denominator.assign(p, 0.0);
    std::vector<double> U(n * chunk), D(n * chunk), shift(chunk), mean(chunk);
    std::vector<ext_t> acc(chunk), num(chunk), den(chunk);

    for (int t0 = 0; t0 < p; t0 += chunk) {
        const int tn = std::min(chunk, p - t0);
        const std::size_t w = static_cast<std::size_t>(tn);
        U.resize(n * w);
        D.resize(n * w);
        acc.resize(w);
        for (std::size_t j = 0; j < w; ++j) {
            const double* y = X + (t0 + j) * n_tip;
            // Values are shifted by the first tip's value before the passes, and the shift is
            // added back to the mean afterwards.
            shift[j] = y[0];
            for (std::size_t i = 0; i < n_tip; ++i) {
                if (!std::isfinite(y[i])) fail("X must contain only finite trait values.");
                U[i * w + j] = y[i] - shift[j];
            }
        }
        batch_passes(t, cache, tn, U, D, acc);
        std::fill(acc.begin(), acc.end(), ext_t(0));
        for (std::size_t i = 0; i < n_tip; ++i) {
            const double* dp = &D[t.parent[i] * w];
            const double b = t.branch_length[i];
            // acc sums (y_i - D_parent) / b_i over the tips; dividing it by S below gives the GLS
            // mean of the shifted values.
            for (std::size_t j = 0; j < w; ++j) acc[j] += (U[i * w + j] - dp[j]) / b;
        }
        for (std::size_t j = 0; j < w; ++j) {
            mean[j] = static_cast<double>(acc[j] / cache.sum_inv);
            r.gls_mean[t0 + j] = mean[j] + shift[j];
            if (!std::isfinite(r.gls_mean[t0 + j])) fail("GLS means are not finite for X.");
        }

        // Second sweep on the residuals about the GLS mean.
        for (std::size_t i = 0; i < n_tip; ++i) {
            for (std::size_t j = 0; j < w; ++j) {
                // Residuals are rebuilt from X rather than taken from U, as e = x - (shift +
                // mean), and fill the tip rows for the second sweep.
                U[i * w + j] = X[(t0 + j) * n_tip + i] - shift[j] - mean[j];
            }
        }
        batch_passes(t, cache, tn, U, D, acc);
        std::fill(num.begin(), num.end(), ext_t(0));
        std::fill(den.begin(), den.end(), ext_t(0));
        for (std::size_t i = 0; i < n_tip; ++i) {
            for (std::size_t j = 0; j < w; ++j) num[j] += static_cast<ext_t>(U[i * w + j]) * U[i * w + j];
        }
        // den sums (z_v - D_parent)^2 / b_v over every non-root node, where z_v is the residual at
        // a tip and the state at an internal node; this is e'C^-1 e.
        for (std::size_t k = 1; k < n; ++k) {
            const int v = t.preorder[k];
            const double* z = t.is_tip(v) ? &U[v * w] : &D[v * w];
            const double* dp = &D[t.parent[v] * w];
            const double b = t.branch_length[v];
            for (std::size_t j = 0; j < w; ++j) {
                const double d = z[j] - dp[j];
                den[j] += d * d / b;
            }
        }
        for (std::size_t j = 0; j < w; ++j) {
            const double numerator = static_cast<double>(num[j]);
            const double denominator = static_cast<double>(den[j]);
            r.numerator[t0 + j] = numerator;
            r.denominator[t0 + j] = denominator;
            // A trait constant over the tips has zero residuals and a denominator of 0, so its K
            // is NaN rather than the result of a division.
            r.K[t0 + j] = positive_finite(denominator) && std::isfinite(numerator)
                              ? numerator / denominator / cache.normalization
                              : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return r;
}

}  // namespace tarnwick::k
