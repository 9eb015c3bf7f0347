// R side of the Mk and count proposals: workspace handles, views of the R
// arguments for the kernels, and interval vectors returned as two-column
// matrices. Node ids, states and pattern rows are 1-based as R writes them.
#include "bounds/routines.h"

#include <utility>

#include "boundary/host_r.h"
#include "bounds/common_mk.h"
#include "bounds/count.h"
#include "bounds/handle_r.h"
#include "bounds/interval_r.h"
#include "bounds/record_r.h"
#include "bounds/tree.h"

using hetero_bounds::CommonMkWorkspace;

namespace {

constexpr const char* kMkClass = "tarnwick_mk_workspace";

hetero_bounds::PatternView pattern_view(const Rcpp::IntegerMatrix& m) {
    return {m.begin(), m.nrow(), m.ncol()};
}

void finalize_mk(SEXP handle) { tarnwick::workspace::finalize<CommonMkWorkspace>(handle); }

}  // namespace

SEXP heterogeneity_mk_prepare_cpp(Rcpp::List tree, Rcpp::IntegerMatrix rate_index,
                                  const arma::vec& rates) {
    auto ws = hetero_bounds::common_mk_prepare(hetero_bounds::tree_fields(tree),
                                               {rate_index.begin(), rate_index.nrow(), rate_index.ncol()},
                                               rates.memptr(), rates.n_elem, tarnwick::r_interrupt());
    return hetero_bounds::tagged_handle(std::move(ws), kMkClass);
}

void heterogeneity_mk_release_cpp(SEXP workspace) {
    if (!hetero_bounds::is_handle(workspace, kMkClass)) Rcpp::stop("invalid common Mk workspace");
    finalize_mk(workspace);
}

SEXP heterogeneity_mk_simulate_cpp(SEXP workspace, int n_sim) {
    const char* invalid = "invalid common Mk simulation request";
    if (!hetero_bounds::is_handle(workspace, kMkClass) || n_sim <= 0) Rcpp::stop(invalid);
    CommonMkWorkspace& ws = *hetero_bounds::live_handle<CommonMkWorkspace>(workspace, kMkClass,
                                                                          invalid, invalid);
    if (static_cast<double>(ws.n_tip) * n_sim > 2147483647.0)
        Rcpp::stop("common Mk simulation output is too large");
    Rcpp::IntegerMatrix out(ws.n_tip, n_sim);
    hetero_bounds::common_mk_simulate(ws, n_sim, tarnwick::r_rng(), tarnwick::r_interrupt(),
                                      out.begin());
    return out;
}

SEXP heterogeneity_mk_loglik_bounds_cpp(SEXP workspace, Rcpp::List tree,
                                        Rcpp::IntegerMatrix patterns) {
    const CommonMkWorkspace& ws = *hetero_bounds::live_handle<CommonMkWorkspace>(
        workspace, kMkClass, "invalid common Mk workspace", "released common Mk workspace");
    hetero_bounds::Tree t(hetero_bounds::tree_fields(tree), ws.n_states);
    if (!hetero_bounds::common_mk_matches(ws, t))
        Rcpp::stop("proposal workspace and tree do not match");
    const hetero_bounds::Bank bank = hetero_bounds::common_mk_bank(ws, t);
    return hetero_bounds::matrix(
        t.likelihood(pattern_view(patterns), bank, true, tarnwick::r_interrupt()));
}

SEXP heterogeneity_count_simulate_cpp(int n_states, Rcpp::LogicalVector mask) {
    Rcpp::IntegerVector out(mask.size());
    hetero_bounds::count_simulate(n_states, mask.begin(), static_cast<int>(mask.size()),
                                  tarnwick::r_rng(), tarnwick::r_interrupt(), out.begin());
    return out;
}

SEXP heterogeneity_count_loglik_cpp(Rcpp::IntegerMatrix bank, int n_states) {
    return hetero_bounds::matrix(
        hetero_bounds::count_loglik(pattern_view(bank), n_states, tarnwick::r_interrupt()));
}
