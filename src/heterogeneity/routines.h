// Registered routines of the clade heterogeneity subsystem.
#ifndef TARNWICK_HETEROGENEITY_ROUTINES_H
#define TARNWICK_HETEROGENEITY_ROUTINES_H

#include <Rcpp.h>

// Draws a finished study's clades back onto the whole compiled tree.
SEXP heterogeneity_tree_map_cpp(Rcpp::List tree, Rcpp::IntegerVector nodes, Rcpp::IntegerVector clade_tips,
                                Rcpp::IntegerVector clade_offsets);
// Picks the crowns, automatically when `nodes` is NULL, and cuts each one out as a phylo list.
SEXP heterogeneity_plan_cpp(Rcpp::List tree, Rcpp::CharacterVector tip_labels, SEXP nodes, int min_tips,
                            int max_tips, double max_total_tips);
// Scores every clade and trait pair, giving one output row per pair.
SEXP heterogeneity_scan_cpp(Rcpp::List plan, Rcpp::NumericMatrix data, std::string method, int min_obs,
                            bool keep_cores, SEXP delta_control, bool signal_test);

#endif
