// Registered routines of K and lambda with measurement error.
#ifndef TARNWICK_ME_ROUTINES_H
#define TARNWICK_ME_ROUTINES_H

#include <Rcpp.h>

// Takes one trait as vectors, with lambda and sigma2 both given by the caller.
SEXP me_loglik_cpp(Rcpp::List compiled_tree, Rcpp::NumericVector x, Rcpp::NumericVector se,
                   double lambda, double sigma2);
// nsim, include_observed, keep_sims and n_threads match the options k_test reads.
SEXP me_k_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, Rcpp::NumericMatrix SE,
                          int nsim, bool include_observed, bool keep_sims, int n_threads);
// profile_points, n_threads and tol match the arguments of lambda_fit.
SEXP me_lambda_fit_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, Rcpp::NumericMatrix SE,
                       int profile_points, int n_threads, double tol);

#endif
