// Exposes the common Mk proposal's cumulative transition table to the tests
// (built with Rcpp::sourceCpp from the package sources): the exact
// probabilities that the simulator draws with are the reference of the
// verified bounds.
// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(cpp17)]]
#include <RcppArmadillo.h>

#include "core/mk.cpp"
#include "bounds/common_mk.cpp"
#include "bounds/interval.cpp"
#include "bounds/tree.cpp"
#include "tree/tree.cpp"

// [[Rcpp::export]]
Rcpp::List mk_table(Rcpp::List record, Rcpp::IntegerMatrix rate_index, Rcpp::NumericVector rates) {
    tarnwick::bounds::TreeFields f;
    f.n_tip = Rcpp::as<int>(record["n_tip"]);
    f.n_total = Rcpp::as<int>(record["n_total"]);
    f.root = Rcpp::as<int>(record["root"]) - 1;
    // The record's ids are 1-based (parent 0 at the root), the fields' 0-based.
    f.preorder = Rcpp::as<std::vector<int>>(record["preorder"]);
    f.parent = Rcpp::as<std::vector<int>>(record["parent"]);
    for (int& v : f.preorder) --v;
    for (int& v : f.parent) --v;
    f.branch_length = Rcpp::as<std::vector<double>>(record["branch_length_by_node"]);
    tarnwick::NoInterrupt none;
    auto ws = tarnwick::bounds::common_mk_prepare(
        f, {rate_index.begin(), rate_index.nrow(), rate_index.ncol()}, rates.begin(),
        static_cast<std::size_t>(rates.size()), none);
    return Rcpp::List::create(Rcpp::Named("cdf") = ws->cdf,
                              Rcpp::Named("branch_class") = ws->branch_class,
                              Rcpp::Named("k") = ws->n_states);
}
