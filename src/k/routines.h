// Registered routines of the K subsystem (Blomberg's K).
#ifndef TARNWICK_K_ROUTINES_H
#define TARNWICK_K_ROUTINES_H

#include <RcppArmadillo.h>

// The first three routines take a Cholesky factor and the trace of C rather than a compiled tree;
// the two permutation variants also take an integer permutation matrix and a thread count.
arma::mat fast_k_chol_batch_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C);
SEXP fast_k_chol_permutation_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C,
                                 Rcpp::IntegerMatrix permutations, int n_threads);
SEXP fast_k_chol_permutation_p_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C,
                                   Rcpp::IntegerMatrix permutations, int n_threads);
// The arguments match select() in k/strategy.h, plus a thread count; there, n_total <= 0 or
// trait_chunk <= 0 asks select to estimate them.
SEXP k_strategy_cpp(int n_tip, int n_traits, int nsim, double budget_mb, int trait_chunk, int n_total,
                    int n_threads);
// permutations is an untyped SEXP here, unlike the IntegerMatrix of the Cholesky routines.
SEXP fast_k_tree_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int nsim, SEXP permutations,
                                 int trait_chunk, bool return_sim, bool include_observed, int n_threads,
                                 int simulation_chunk);
SEXP fast_k_tree_batch_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int trait_chunk);

#endif
