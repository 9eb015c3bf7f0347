// Registered tree utilities: canonical tree graph, stable byte order of byte
// strings, presence-mask grouping.
#ifndef TARNWICK_TREE_UTILS_ROUTINES_H
#define TARNWICK_TREE_UTILS_ROUTINES_H

#include <Rcpp.h>

SEXP canonical_order_bytes_cpp(Rcpp::List x);
SEXP canonical_tree_graph_cpp(Rcpp::IntegerMatrix edge, Rcpp::NumericVector edge_length, int n_tip,
                              int Nnode, Rcpp::IntegerVector tip_order);
SEXP group_na_masks_cpp(SEXP present);

#endif
