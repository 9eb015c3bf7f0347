// Registered routines of the delta subsystem.
#ifndef TARNWICK_DELTA_ROUTINES_H
#define TARNWICK_DELTA_ROUTINES_H

#include <RcppArmadillo.h>

// Registered with R, so each of these routines takes R or RcppArmadillo values and returns an R
// object.
SEXP delta_warning_reason_cpp(double delta, Rcpp::List diagnostics);
SEXP delta_diagnostics_cpp(const arma::mat& alpha_chain, const arma::mat& beta_chain);
arma::mat delta_entropy_cpp(const arma::mat& probs, int entropy_type);
SEXP delta_mcmc_cpp(const arma::mat& probs, double lambda0, double proposal_sd, int sim,
                    int thin, int burn, int entropy_type, bool keep_chains);

#endif
