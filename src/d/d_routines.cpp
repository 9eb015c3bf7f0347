// R side of the D statistic: views the converted arguments as plain arrays,
// runs the kernels with R's generator and interrupt check, and wraps their
// records. Ids stay 1-based as R gave them; the kernels convert.
#include "core/arma.h"

#include "d/routines.h"

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "d/stream.h"
#include "d/sums.h"
#include "d/thresholds.h"

#include <algorithm>

namespace {

// Borrows pointers into the Rcpp and Armadillo storage instead of copying, so the view is valid
// only while edge and edge_length live. The shape is not checked here.
tarnwick::d::EdgeMatrix edge_matrix(const Rcpp::IntegerMatrix& edge, const arma::vec& edge_length) {
    tarnwick::d::EdgeMatrix m;
    m.data = edge.begin();
    m.n_row = static_cast<std::size_t>(edge.nrow());
    m.n_col = static_cast<std::size_t>(edge.ncol());
    m.length = edge_length.memptr();
    m.n_length = edge_length.n_elem;
    return m;
}

}  // namespace

// Copies the scalar arguments into the stream options and runs the stream with R's generator and
// interrupt check. Returns a named list of five summaries, plus the random and Brownian simulation
// vectors when return_sims is set.
SEXP phylo_d_stream_cpp(const arma::vec& observed, Rcpp::IntegerMatrix edge,
                        const arma::vec& edge_length, int n_tip, int nsim, double prop_state1,
                        int chunk_size, bool return_sims, int n_threads) {
    tarnwick::d::DStreamOptions options;
    options.n_tip = n_tip;
    options.nsim = nsim;
    options.prop_state1 = prop_state1;
    options.chunk_size = chunk_size;
    options.return_sims = return_sims;
    options.n_threads = n_threads;
    const tarnwick::d::DStreamResult r =
        tarnwick::d::phylo_d_stream(observed.memptr(), observed.n_elem, edge_matrix(edge, edge_length),
                                 options, tarnwick::r_rng(), tarnwick::r_interrupt());

    using namespace tarnwick::rvalues;
    // The capacity must match the adds below: five entries always, and two more only when
    // return_sims is true.
    NamedList out(return_sims ? 7 : 5);
    out.add("observed", numeric(r.observed));
    out.add("mean_random", numeric(r.mean_random));
    out.add("mean_brownian", numeric(r.mean_brownian));
    out.add("p_random", numeric(r.p_random));
    out.add("p_brownian", numeric(r.p_brownian));
    if (return_sims) {
        out.add("random", numeric(r.random));
        out.add("brownian", numeric(r.brownian));
    }
    return out.finish();
}

Rcpp::NumericMatrix phylo_d_sums_cpp(const arma::mat& states, Rcpp::IntegerMatrix edge,
                                     const arma::vec& edge_length, int n_tip, int n_threads) {
    const std::vector<double> sums =
        tarnwick::d::phylo_d_sums(states.memptr(), states.n_rows, states.n_cols,
                               edge_matrix(edge, edge_length), n_tip, n_threads);
    // One column, with one row for each returned sum, filled in order.
    Rcpp::NumericMatrix out(static_cast<int>(sums.size()), 1);
    std::copy(sums.begin(), sums.end(), out.begin());
    return out;
}

Rcpp::IntegerMatrix brownian_threshold_cpp(const arma::mat& values, double prop_state1) {
    // The share is checked before the output matrix is allocated, so a bad value throws without
    // allocating.
    tarnwick::d::require_state1_share(prop_state1);
    // Armadillo and R both store matrices column-major, so out.begin() lines up element for
    // element with values.memptr().
    Rcpp::IntegerMatrix out(static_cast<int>(values.n_rows), static_cast<int>(values.n_cols));
    tarnwick::d::threshold_columns(values.memptr(), values.n_rows, values.n_cols, prop_state1,
                                out.begin());
    return out;
}

Rcpp::IntegerMatrix brownian_tree_threshold_cpp(Rcpp::IntegerMatrix edge,
                                                const arma::vec& edge_length, int n_tip,
                                                int nsim, double prop_state1) {
    const std::vector<int> states = tarnwick::d::brownian_tree_threshold(
        edge_matrix(edge, edge_length), n_tip, nsim, prop_state1, tarnwick::r_rng(),
        tarnwick::r_interrupt());
    // std::copy fills the n_tip x nsim matrix column by column, in the order of states.
    Rcpp::IntegerMatrix out(n_tip, nsim);
    std::copy(states.begin(), states.end(), out.begin());
    return out;
}
