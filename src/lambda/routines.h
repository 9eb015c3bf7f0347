// Registered routines of the lambda subsystem.
#ifndef TARNWICK_LAMBDA_ROUTINES_H
#define TARNWICK_LAMBDA_ROUTINES_H

#include <RcppArmadillo.h>

// Log-likelihood at one lambda from a dense matrix C and a single trait vector y.
double lambda_loglik_cpp(double lambda, const arma::mat& C, const arma::vec& y);
// Takes a precomputed eigen decomposition (evalues, evectors) together with inv_sqrt_diag and
// log_det_diag in place of C.
double lambda_loglik_spectral_cpp(double lambda, const arma::vec& evalues,
                                  const arma::mat& evectors, const arma::vec& inv_sqrt_diag,
                                  double log_det_diag, const arma::vec& y);
// Needs only the eigenvalues and the vectors of ones and y already projected, so no matrix is
// passed.
double lambda_loglik_spectral_projected_cpp(double lambda, const arma::vec& evalues,
                                            const arma::vec& proj_ones, const arma::vec& proj_y,
                                            double log_det_diag);
// Many lambdas and a matrix of projected traits in one call, returning an arma::mat, with
// n_threads workers.
arma::mat lambda_loglik_spectral_projected_batch_cpp(const arma::vec& lambdas,
                                                     const arma::vec& evalues,
                                                     const arma::vec& proj_ones,
                                                     const arma::mat& proj_Y, double log_det_diag,
                                                     int n_threads);
// Fits at the given lambda values, with traits as the columns of X, processed trait_chunk at a
// time.
SEXP fast_lambda_tree_fixed_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X,
                                Rcpp::NumericVector lambda, int trait_chunk, int n_threads);
SEXP fast_lambda_tree_optimize_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X,
                                   SEXP max_lambda, bool lr_test, bool profile,
                                   int profile_points, int trait_chunk, int n_threads, double tol);

#endif
