/*
 * Summarises the saved alpha and beta chains of the delta sampler, plus the per-draw ratio delta =
 * beta / alpha. Inputs are checked first; invalid input is the only case that throws. Moments,
 * pooled single-chain ESS and classic split R-hat are then filled in. One batch-means covariance
 * supplies both the alpha-beta covariance block and the Monte Carlo standard error of delta. One
 * NormalScores cache serves all three rank_diagnostics calls, which works because alpha, beta and
 * delta have the same shape.
 */
#include "core/arma.h"

#include "delta/diagnostics.h"

#include "delta/chain_stats.h"
#include "delta/ess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::delta {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

double overall_sd(const arma::mat& x) {
    // Variance of all draws pooled across chains, with arma::var's default N - 1 denominator;
    // fewer than two draws give 0.
    return x.n_elem < 2 ? 0.0 : std::sqrt(arma::var(arma::vectorise(x)));
}

arma::vec column_sds(const arma::mat& x) {
    // With a single iteration each chain reports a zero spread instead of calling stddev on one
    // row.
    if (x.n_rows < 2) return arma::vec(x.n_cols, arma::fill::zeros);
    return arma::stddev(x).t();
}

// Sum of single-chain ESS over the chains (two interleaved partial sums),
// kept within [1, N].
double pooled_ess(const arma::mat& x) {
    double partial[2] = {0.0, 0.0};
    for (arma::uword j = 0; j < x.n_cols; ++j)
        partial[j & 1] += single_chain_ess(x.colptr(j), x.n_rows);
    // The sum is clamped to [1, total draws]. For example, two chains of 500 rows that each report
    // 600 give 1200, which is capped at 1000.
    return std::max(1.0, std::min(static_cast<double>(x.n_elem), partial[0] + partial[1]));
}

}  // namespace

arma::mat batch_means_covariance(const arma::mat& alpha, const arma::mat& beta,
                                 const arma::mat& delta) {
    const arma::uword n = alpha.n_rows;
    const arma::uword m = alpha.n_cols;
    arma::mat total(3, 3, arma::fill::zeros);
    if (n >= 2) {
        // Batch size is floor(sqrt(n)), at least 1. For example, n = 10 gives size 3 and 3
        // batches, and the last row is left out of every batch.
        const arma::uword size = std::max<arma::uword>(
            1, static_cast<arma::uword>(std::floor(std::sqrt(static_cast<double>(n)))));
        const arma::uword batches = n / size;
        const double e = static_cast<double>(size);
        const double g = static_cast<double>(batches);
        for (arma::uword j = 0; j < m; ++j) {
            arma::mat y(n, 3);
            y.col(0) = alpha.col(j);
            y.col(1) = beta.col(j);
            y.col(2) = delta.col(j);
            if (batches < 2) {
                total += arma::cov(y) / static_cast<double>(n);
                continue;
            }
            arma::mat means(batches, 3);
            for (arma::uword b = 0; b < batches; ++b)
                for (arma::uword c = 0; c < 3; ++c)
                    means(b, c) = guarded_mean(y.colptr(c) + b * size, size);
            // The batch-mean covariance times the batch size estimates the long-run covariance.
            // Dividing by size × batches draws turns it into the covariance of this chain's mean.
            // The e factors cancel, leaving cov(means) / g.
            total += arma::cov(means) * e / (e * g);
        }
    }
    const double md = static_cast<double>(m);
    // The grand mean weights the chains equally, so adding the m per-chain covariances and
    // dividing by m^2 gives the covariance of the grand mean, treating chains as independent.
    return total / (md * md);
}

DeltaDiagnostics delta_diagnostics(const arma::mat& alpha, const arma::mat& beta,
                                   NormalQuantile quantile) {
    // Both matrices must be the same non-empty shape, because delta is formed element by element
    // from them.
    if (alpha.n_rows == 0 || alpha.n_cols == 0 || alpha.n_rows != beta.n_rows ||
        alpha.n_cols != beta.n_cols)
        throw std::runtime_error(
            "alpha_chain and beta_chain must have matching non-empty dimensions.");
    // Strictly positive entries keep beta / alpha finite.
    if (!alpha.is_finite() || !beta.is_finite() || alpha.min() <= 0.0 || beta.min() <= 0.0)
        throw std::runtime_error("alpha_chain and beta_chain must be finite and positive.");
    const arma::mat delta = beta / alpha;

    DeltaDiagnostics d;
    d.alpha_mean = guarded_mean(alpha);
    d.beta_mean = guarded_mean(beta);
    d.alpha_sd = overall_sd(alpha);
    d.beta_sd = overall_sd(beta);
    d.chain_alpha_mean = column_means(alpha);
    d.chain_beta_mean = column_means(beta);
    d.chain_alpha_sd = column_sds(alpha);
    d.chain_beta_sd = column_sds(beta);

    d.ess_alpha = pooled_ess(alpha);
    d.ess_beta = pooled_ess(beta);
    d.ess_delta = pooled_ess(delta);
    d.split_rhat_delta = classic_split_rhat(delta);
    d.split_rhat_alpha = classic_split_rhat(alpha);
    d.split_rhat_beta = classic_split_rhat(beta);

    const arma::mat c = batch_means_covariance(alpha, beta, delta);
    d.alpha_beta_cov = c(0, 1);
    // Rows and columns 0..1 are the (alpha, beta) block; row and column 2 belong to delta.
    d.mean_covariance = c.submat(0, 0, 1, 1);
    d.sample_alpha_beta_cov =
        alpha.n_elem < 2 ? nan_value
                         : arma::as_scalar(arma::cov(arma::vectorise(alpha), arma::vectorise(beta)));
    // The MCSE is the square root of delta's grand-mean variance. It is NaN when that entry is
    // negative or not finite.
    d.mcse_delta = std::isfinite(c(2, 2)) && c(2, 2) >= 0.0 ? std::sqrt(c(2, 2)) : nan_value;

    // The cache is sized for 2 × chains × floor(rows / 2) values. For example, 3 chains of 101
    // rows give 300.
    NormalScores scores(2 * alpha.n_cols * (alpha.n_rows / 2), quantile);
    d.rank_alpha = rank_diagnostics(alpha, scores);
    d.rank_beta = rank_diagnostics(beta, scores);
    d.rank_delta = rank_diagnostics(delta, scores);

    // Any NaN in the MCSE or the mean carries through to the relative MCSE.
    d.relative_mcse_delta = d.mcse_delta / guarded_mean(delta);
    d.n_saved = static_cast<double>(alpha.n_elem);
    d.n_chains = static_cast<int>(alpha.n_cols);
    d.n_iter = static_cast<int>(alpha.n_rows);
    return d;
}

}  // namespace tarnwick::delta
