// Registered routines of the K side of the clade heterogeneity analysis.
#ifndef TARNWICK_HETEROGENEITY_K_HETEROGENEITY_ROUTINES_H
#define TARNWICK_HETEROGENEITY_K_HETEROGENEITY_ROUTINES_H

#include <Rcpp.h>

SEXP heterogeneity_k_signal_cpp(Rcpp::List cores, Rcpp::List data, Rcpp::LogicalVector eligible, int nsim,
                                int simulation_chunk);
SEXP heterogeneity_bm_k_cpp(Rcpp::List compiled_tree, int nsim, int bm_block);
SEXP heterogeneity_calibrate_cpp(Rcpp::List trees, double observed, int nsim, int bm_block, bool return_null);

#endif
