// Registered routines of the delta subsystem.
#ifndef TARNWICK_DELTA_ROUTINES_H
#define TARNWICK_DELTA_ROUTINES_H

#include <RcppArmadillo.h>

arma::mat delta_entropy_cpp(const arma::mat& probs, int entropy_type);
SEXP delta_mcmc_cpp(const arma::mat& probs, double lambda0, double proposal_sd, int sim,
                    int thin, int burn, int entropy_type, bool keep_chains);

#endif
