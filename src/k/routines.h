// Registered routines of the K subsystem (Blomberg's K).
#ifndef TARNWICK_K_ROUTINES_H
#define TARNWICK_K_ROUTINES_H

#include <RcppArmadillo.h>

SEXP fast_k_tree_batch_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int trait_chunk);

#endif
