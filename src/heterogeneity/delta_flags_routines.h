// Registered routines of the delta summaries of the clade comparison.
#ifndef TARNWICK_HETEROGENEITY_DELTA_FLAGS_ROUTINES_H
#define TARNWICK_HETEROGENEITY_DELTA_FLAGS_ROUTINES_H

#include <Rcpp.h>

SEXP heterogeneity_delta_flags_cpp(Rcpp::List fit, Rcpp::List clade_fits);
double heterogeneity_delta_between_cpp(Rcpp::NumericVector estimates);

#endif
