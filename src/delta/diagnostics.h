// Convergence and precision diagnostics of the delta sampler's saved draws:
// alpha, beta and the per-draw delta = beta / alpha, each a chains matrix
// (iterations in rows, chains in columns, 0-based). Statistics that cannot
// be formed are NaN; only invalid input raises.
#ifndef TARNWICK_DELTA_DIAGNOSTICS_H
#define TARNWICK_DELTA_DIAGNOSTICS_H

#include "core/arma.h"

#include "delta/rhat.h"

namespace tarnwick::delta {

struct DeltaDiagnostics {
    double alpha_mean, beta_mean, alpha_sd, beta_sd;
    arma::vec chain_alpha_mean, chain_beta_mean, chain_alpha_sd, chain_beta_sd;
    double ess_alpha, ess_beta, ess_delta;
    double split_rhat_delta, split_rhat_alpha, split_rhat_beta;
    double alpha_beta_cov;
    arma::mat mean_covariance;  // 2 x 2 (alpha, beta) block of the grand-mean covariance
    double sample_alpha_beta_cov;
    double mcse_delta;
    RankDiagnostics rank_alpha, rank_beta, rank_delta;
    double relative_mcse_delta;
    double n_saved;
    int n_chains, n_iter;
};

// Covariance of the grand means of (alpha, beta, delta) by batch means of
// size floor(sqrt(n)) within each chain.
arma::mat batch_means_covariance(const arma::mat& alpha, const arma::mat& beta,
                                 const arma::mat& delta);

DeltaDiagnostics delta_diagnostics(const arma::mat& alpha, const arma::mat& beta,
                                   NormalQuantile quantile);

}  // namespace tarnwick::delta

#endif
