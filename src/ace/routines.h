// Registered routines of the Mk ancestral-state subsystem.
#ifndef TARNWICK_ACE_ROUTINES_H
#define TARNWICK_ACE_ROUTINES_H

#include <RcppArmadillo.h>

SEXP fast_ace_discrete_deviance_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                    Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                    const arma::vec& par, bool tip_projection);
SEXP fast_ace_discrete_liks_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                const arma::vec& par, bool conditional_only, bool tip_projection);

#endif
