// Registered routines of multivariate K.
#ifndef TARNWICK_KMULT_ROUTINES_H
#define TARNWICK_KMULT_ROUTINES_H

#include <Rcpp.h>

// Budget_mb becomes bytes at 1048576 per MiB; the result holds six named fields, width and batch
// included.
SEXP kmult_tree_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int nsim, bool include_observed,
                                int n_threads, double budget_mb);

#endif
