// Pagel's lambda log-likelihood from a covariance matrix C or from the
// eigen-decomposition of its correlation matrix, with mean and rate profiled
// out (ML). C_lambda = lambda C + (1 - lambda) diag(C). Every numerical
// failure gives -Inf; only dimension mismatches throw.
//
// Spectral form: R = D^-1/2 C D^-1/2 = V diag(e) V', w = D^-1/2 1; then
// C_lambda has eigenvalues e_lambda = lambda e + (1 - lambda) in that basis,
// and with s = V'w, t = V'(w o y) every term is a weighted sum over i.
#ifndef TARNWICK_LAMBDA_DENSE_H
#define TARNWICK_LAMBDA_DENSE_H

#include "core/arma.h"

namespace tarnwick::lambda {

// Dense: one Cholesky factorisation of C_lambda.
double dense_loglik(double lambda, const arma::mat& C, const arma::vec& y);

// Spectral: two products with V'.
double spectral_loglik(double lambda, const arma::vec& evalues, const arma::mat& evectors,
                       const arma::vec& inv_sqrt_diag, double log_det_diag, const arma::vec& y);

// Projected: s = proj_ones and t = proj_y given.
double projected_loglik(double lambda, const arma::vec& evalues, const arma::vec& proj_ones,
                        const arma::vec& proj_y, double log_det_diag);

// Projected batch: m lambdas by k projected traits, parallel over lambda
// with tarnwick::team_size(n_threads, m) threads.
arma::mat projected_loglik_batch(const arma::vec& lambdas, const arma::vec& evalues,
                                 const arma::vec& proj_ones, const arma::mat& proj_Y,
                                 double log_det_diag, int n_threads);

}  // namespace tarnwick::lambda

#endif
