// Registered routines of the Mk ancestral-state subsystem.
#ifndef TARNWICK_ACE_ROUTINES_H
#define TARNWICK_ACE_ROUTINES_H

#include <RcppArmadillo.h>

// Takes the tree's edge matrix and edge lengths, the tip states, the rate index and a thread
// count; the SEXP it returns is the workspace handle that every routine below, except the last
// two, takes as its first argument.
SEXP fast_ace_fit_prepare_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                              Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                              int n_threads);
// Deviance routines take the workspace with either a parameter vector or a single rate, and return
// one double.
double fast_ace_fit_deviance_cpp(SEXP workspace, const arma::vec& par, bool stiffness_check);
double fast_ace_er_deviance_cpp(SEXP workspace, double rate);
SEXP fast_ace_er_reference_cpp(SEXP workspace);
// Takes a new tip-state vector for an already prepared workspace and returns nothing.
void fast_ace_fit_update_cpp(SEXP workspace, Rcpp::IntegerVector tip_state);
double fast_ace_fit_recoveries_cpp(SEXP workspace);
SEXP fast_ace_fit_stability_cpp(SEXP workspace);
SEXP fast_ace_fit_liks_cpp(SEXP workspace, const arma::vec& par, bool conditional_only,
                           bool stiffness_check);
SEXP fast_ace_fit_gradient_cpp(SEXP workspace, const arma::vec& par, const arma::vec& root_weights);
SEXP fast_ace_fit_root_cpp(SEXP workspace, const arma::vec& par, int root_prior,
                           const arma::vec& root_weights, bool marginal);
double fast_ace_fit_rate_scale_cpp(SEXP workspace);
double fast_ace_fit_bytes_cpp(SEXP workspace);
void fast_ace_fit_release_cpp(SEXP workspace);
// These two take the whole tree, rate index and parameters on every call instead of a workspace
// handle, plus a tip_projection flag.
SEXP fast_ace_discrete_deviance_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                    Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                    const arma::vec& par, bool tip_projection);
SEXP fast_ace_discrete_liks_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                const arma::vec& par, bool conditional_only, bool tip_projection);

#endif
