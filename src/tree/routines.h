// Registered routines of the tree subsystem.
#ifndef TARNWICK_TREE_ROUTINES_H
#define TARNWICK_TREE_ROUTINES_H

#include <Rcpp.h>

SEXP compile_tree_cpp(SEXP edge, SEXP edge_length, SEXP n_tip);
SEXP tree_core_validate_cpp(SEXP edge, SEXP edge_length, SEXP n_tip);

#endif
