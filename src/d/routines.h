// Registered routines of the D statistic.
#ifndef TARNWICK_D_ROUTINES_H
#define TARNWICK_D_ROUTINES_H

#include <RcppArmadillo.h>

// Each argument from n_tip through n_threads has the name of a DStreamOptions field, and
// phylo_d_stream validates those fields; observed holds one value per tip.
SEXP phylo_d_stream_cpp(const arma::vec& observed, Rcpp::IntegerMatrix edge,
                        const arma::vec& edge_length, int n_tip, int nsim, double prop_state1,
                        int chunk_size, bool return_sims, int n_threads);
// states has one row per tip, as phylo_d_sums requires, and one column per set of tip values to
// sum.
Rcpp::NumericMatrix phylo_d_sums_cpp(const arma::mat& states, Rcpp::IntegerMatrix edge,
                                     const arma::vec& edge_length, int n_tip, int n_threads);
// prop_state1 is the share q that require_state1_share accepts only within [0, 1].
Rcpp::IntegerMatrix brownian_threshold_cpp(const arma::mat& values, double prop_state1);
// Uses the same edge, edge_length and n_tip layout as the stream routine.
Rcpp::IntegerMatrix brownian_tree_threshold_cpp(Rcpp::IntegerMatrix edge,
                                                const arma::vec& edge_length, int n_tip,
                                                int nsim, double prop_state1);

#endif
