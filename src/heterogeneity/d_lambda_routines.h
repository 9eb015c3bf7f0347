// Registered routines of the D and lambda heterogeneity calibrations.
#ifndef TARNWICK_HETEROGENEITY_D_LAMBDA_ROUTINES_H
#define TARNWICK_HETEROGENEITY_D_LAMBDA_ROUTINES_H

#include <Rcpp.h>

// Each routine returns a named list that starts with the bootstrap summary fields, followed by
// per-crown D diagnostics or the common lambda fit.
SEXP heterogeneity_d_calibrate_cpp(Rcpp::List crowns, Rcpp::List data, int nsim, int n_null,
                                   bool count_conditioned, bool return_null);
SEXP heterogeneity_lambda_calibrate_cpp(Rcpp::List crowns, Rcpp::List data, double observed,
                                        int nsim, bool return_null, bool reml,
                                        double reference_lambda);

#endif
