// R side of the K subsystem: converts arguments into plain views, runs the
// kernels, and builds the result lists. The kernels never see R.
#include "k/routines.h"

#include "boundary/r_values.h"
#include "k/batch.h"
#include "k/record_r.h"

using namespace tarnwick::rvalues;

SEXP fast_k_tree_batch_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int trait_chunk) {
    const kperm::Tree tree = kperm::read_batch_tree(kperm::record_view(compiled_tree));
    kperm::check_batch_input(tree, X.nrow(), X.ncol(), trait_chunk);
    const kperm::BatchCache cache = kperm::build_batch_cache(tree);
    const kperm::BatchResult r = kperm::batch_k(tree, cache, X.begin(), X.ncol(), trait_chunk);
    NamedList out(6);
    out.add("K", numeric(r.K));
    out.add("gls_mean", numeric(r.gls_mean));
    out.add("numerator", numeric(r.numerator));
    out.add("denominator", numeric(r.denominator));
    out.add("sum_inv", numeric(cache.sum_inv));
    out.add("normalization", numeric(cache.normalization));
    return out.finish();
}
