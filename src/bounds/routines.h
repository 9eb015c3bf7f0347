// Registered routines of the verified-bounds subsystem.
#ifndef TARNWICK_BOUNDS_ROUTINES_H
#define TARNWICK_BOUNDS_ROUTINES_H

#include <RcppArmadillo.h>

// Builds a workspace handle from the tree, rate index and rates. The simulate and
// log-likelihood-bounds routines below take that handle as their first argument, and
// heterogeneity_mk_release_cpp is its matching release.
SEXP heterogeneity_mk_prepare_cpp(Rcpp::List tree, Rcpp::IntegerMatrix rate_index,
                                  const arma::vec& rates);
void heterogeneity_mk_release_cpp(SEXP workspace);
SEXP heterogeneity_mk_simulate_cpp(SEXP workspace, int n_sim);
SEXP heterogeneity_mk_loglik_bounds_cpp(SEXP workspace, Rcpp::List tree,
                                        Rcpp::IntegerMatrix patterns);
SEXP heterogeneity_nuisance_add_gamma_cpp(double lower, double upper, double gamma);
// Builds the nuisance workspace from the pattern bank, rate index, proposal matrix and per-column
// tail flags. It is handed back as a handle, and heterogeneity_nuisance_release_cpp is its
// matching release.
SEXP heterogeneity_nuisance_prepare_cpp(Rcpp::List tree, Rcpp::IntegerMatrix bank,
                                        Rcpp::IntegerMatrix rate_index, Rcpp::NumericMatrix proposal,
                                        Rcpp::LogicalVector tail, bool equal_rates);
void heterogeneity_nuisance_release_cpp(SEXP workspace);
SEXP heterogeneity_nuisance_mixture_cpp(Rcpp::List components);
SEXP heterogeneity_ard_boundary_cpp(Rcpp::NumericMatrix rate_lower, Rcpp::NumericMatrix rate_upper,
                                    double t, int power);
SEXP heterogeneity_count_simulate_cpp(int n_states, Rcpp::LogicalVector mask);
SEXP heterogeneity_count_loglik_cpp(Rcpp::IntegerMatrix bank, int n_states);

#endif
