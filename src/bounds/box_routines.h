// Registered routine of the rate-box bound.
#ifndef TARNWICK_BOUNDS_BOX_ROUTINES_H
#define TARNWICK_BOUNDS_BOX_ROUTINES_H

#include <Rcpp.h>

// Takes the nuisance workspace handle, the lower and upper rate vectors and the bound options.
// Returns a named R list whose optional elements depend on correlation and on whether the bound
// exited early.
SEXP heterogeneity_nuisance_box_cpp(SEXP workspace, Rcpp::NumericVector rate_lower,
                                    Rcpp::NumericVector rate_upper, double gamma,
                                    bool return_log_likelihood, int boundary_power, bool sharpen,
                                    int correlation);

#endif
