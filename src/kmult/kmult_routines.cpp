// R side of multivariate K: the compiled tree and trait matrix in, K_mult of
// the observed and of every drawn arrangement out. The kernels never see R.
#include "kmult/routines.h"

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "boundary/record_r.h"
#include "kmult/test.h"

using namespace tarnwick::rvalues;

SEXP kmult_tree_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int nsim, bool include_observed,
                                int n_threads, double budget_mb) {
    const tarnwick::tree::Tree tree = tarnwick::k::parse_tree(tarnwick::tree::record_view(compiled_tree));
    tarnwick::kmult::Options options;
    options.nsim = nsim;
    options.include_observed = include_observed;
    options.threads = n_threads;
    options.budget_bytes = budget_mb * 1048576.0;
    const tarnwick::kmult::Result r =
        tarnwick::kmult::run(tree, X.begin(), X.nrow(), X.ncol(), options, tarnwick::r_rng(), tarnwick::r_interrupt());
    NamedList out(6);
    out.add("K_mult", numeric(r.observed));
    out.add("simulated", numeric(r.simulated));
    out.add("exceedance_count", numeric(r.exceedance_count));
    out.add("normalization", numeric(r.normalization));
    out.add("width", integer(r.width));
    out.add("batch", integer(r.batch));
    return out.finish();
}
