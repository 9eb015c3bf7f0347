/*
 * Holds the small helpers the chain diagnostics share: a mean that survives overflowing sums,
 * per-column means built on it, a test that a chains matrix is finite and not flat, and the split
 * of each chain into halves.
 */
#include "core/arma.h"

#include "delta/chain_stats.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::delta {

double guarded_mean(const double* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    // With n = 0 the mean is NaN. No entry is non-finite, so the running mean returns 0.
    const double mean = sum / static_cast<double>(n);
    if (std::isfinite(mean)) return mean;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return mean;
    double running = 0.0;
    // Two entries of 1e308 sum to infinity, but the running mean gives 1e308.
    for (std::size_t i = 0; i < n; ++i) running += (x[i] - running) / static_cast<double>(i + 1);
    return running;
}

arma::vec column_means(const arma::mat& x) {
    arma::vec out(x.n_cols);
    for (arma::uword j = 0; j < x.n_cols; ++j) out[j] = guarded_mean(x.colptr(j), x.n_rows);
    return out;
}

bool is_usable(const arma::mat& x) {
    if (x.n_elem < 2 || !x.is_finite()) return false;
    return x.max() - x.min() > std::ldexp(1.0, -52);
}

arma::mat split_chains(const arma::mat& x) {
    const arma::uword n = x.n_rows;
    // The halves use floor(n/2) rows, so n = 5 keeps rows 0-1 and 3-4 and drops row 2.
    const arma::uword h = n / 2;
    arma::mat out(h, 2 * x.n_cols);
    for (arma::uword j = 0; j < x.n_cols; ++j) {
        out.col(2 * j) = x.col(j).head(h);
        out.col(2 * j + 1) = x.col(j).tail(h);
    }
    return out;
}

}  // namespace tarnwick::delta
