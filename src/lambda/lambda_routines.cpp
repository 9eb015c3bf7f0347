// R side of the lambda routines: reads the compiled tree record and the
// arguments into plain views, runs the kernels, and builds the R results.
// The record's ids may be 0- or 1-based; the kernels work 0-based.
#include "core/arma.h"

#include "lambda/routines.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "lambda/dense.h"
#include "lambda/grid.h"
#include "lambda/optimize.h"
#include "boundary/record_r.h"
#include "lambda/tree_reader.h"

namespace {

using namespace tarnwick::lambda;

// Rows of X are read by tip id, so the row count must equal the tree's tip count exactly.
void check_traits_shape(const Rcpp::NumericMatrix& X, const LambdaTree& tree) {
    if (X.nrow() != tree.n_tip) {
        Rcpp::stop("X must have one row per compiled_tree tip (in tip-id order).");
    }
    if (X.ncol() < 1) Rcpp::stop("X must contain at least one trait column.");
}

// The tree routines run their passes on the calling thread, one trait at a
// time through the shared cache; `trait_chunk` and `n_threads` are accepted
// and checked for compatibility with callers that pass them, and change
// nothing in the computation.
void check_counts(int trait_chunk, int n_threads) {
    if (trait_chunk < 1) Rcpp::stop("trait_chunk must be a positive integer.");
    if (n_threads < 1) Rcpp::stop("n_threads must be a positive integer.");
}

// NA, NaN and infinite values are refused before any kernel runs. The matrix is built from X's
// column-major data pointer and its dimensions.
TraitMatrix finite_traits(const Rcpp::NumericMatrix& X) {
    const double* p = X.begin();
    const R_xlen_t n = Rf_xlength(X);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isfinite(p[i])) Rcpp::stop("X must contain only finite trait values.");
    }
    return TraitMatrix{p, X.nrow(), X.ncol()};
}

SEXP numeric_matrix(const std::vector<double>& values, int nrow, int ncol) {
    Rcpp::NumericMatrix out(nrow, ncol);
    // values must hold nrow * ncol entries in the same column-major order as the R matrix.
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

SEXP logical_vector(const std::vector<char>& values) {
    Rcpp::LogicalVector out(values.size());
    // Any nonzero flag becomes TRUE.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] ? TRUE : FALSE;
    return out;
}

std::optional<double> read_max_lambda(SEXP max_lambda) {
    // NULL means no cap from the caller (nullopt), so the tree boundary alone bounds the search.
    if (Rf_isNull(max_lambda)) return std::nullopt;
    if ((TYPEOF(max_lambda) != INTSXP && TYPEOF(max_lambda) != REALSXP) ||
        Rf_xlength(max_lambda) != 1) {
        // Only a single integer or double is accepted; logical, character and longer vectors are
        // refused.
        Rcpp::stop("max_lambda must be NULL or a single numeric value.");
    }
    if (TYPEOF(max_lambda) == INTSXP) {
        const int v = INTEGER(max_lambda)[0];
        // An integer NA becomes NA_REAL, which search_bound then rejects as not finite.
        return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
    }
    return REAL(max_lambda)[0];
}

}  // namespace

// Like the three wrappers below, it forwards its arguments unchanged to a kernel and returns that
// kernel's result.
double lambda_loglik_cpp(double lambda, const arma::mat& C, const arma::vec& y) {
    return dense_loglik(lambda, C, y);
}

double lambda_loglik_spectral_cpp(double lambda, const arma::vec& evalues,
                                  const arma::mat& evectors, const arma::vec& inv_sqrt_diag,
                                  double log_det_diag, const arma::vec& y) {
    return spectral_loglik(lambda, evalues, evectors, inv_sqrt_diag, log_det_diag, y);
}

double lambda_loglik_spectral_projected_cpp(double lambda, const arma::vec& evalues,
                                            const arma::vec& proj_ones, const arma::vec& proj_y,
                                            double log_det_diag) {
    return projected_loglik(lambda, evalues, proj_ones, proj_y, log_det_diag);
}

arma::mat lambda_loglik_spectral_projected_batch_cpp(const arma::vec& lambdas,
                                                     const arma::vec& evalues,
                                                     const arma::vec& proj_ones,
                                                     const arma::mat& proj_Y, double log_det_diag,
                                                     int n_threads) {
    return projected_loglik_batch(lambdas, evalues, proj_ones, proj_Y, log_det_diag, n_threads);
}

SEXP fast_lambda_tree_fixed_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X,
                                Rcpp::NumericVector lambda, int trait_chunk, int n_threads) {
    using namespace tarnwick::rvalues;
    const LambdaTree tree = read_lambda_tree(tarnwick::tree::record_view(compiled_tree));
    // The order of the checks decides which message is reported when several arguments are wrong:
    // X's shape, the lambda count, the counts, then finiteness.
    check_traits_shape(X, tree);
    if (lambda.size() < 1) Rcpp::stop("lambda must contain at least one value.");
    check_counts(trait_chunk, n_threads);
    const TraitMatrix x = finite_traits(X);

    // Order and duplicates are kept, with one grid row per given value.
    const std::vector<double> lambdas(lambda.begin(), lambda.end());
    const LambdaGrid g = lambda_grid(tree, x, lambdas, trait_chunk, tarnwick::r_interrupt());

    // The R matrices use the same column-major index c as the grid's vectors.
    Rcpp::LogicalMatrix valid(g.m, g.k);
    Rcpp::CharacterMatrix status(g.m, g.k);
    for (int col = 0; col < g.k; ++col) {
        for (int row = 0; row < g.m; ++row) {
            const std::size_t c = static_cast<std::size_t>(col) * g.m + row;
            valid[c] = g.valid[c] ? TRUE : FALSE;
            // status_text turns preparation_failed into the row's own preparation message.
            status[c] = g.status_text(row, col);
        }
    }
    // The capacity of 9 matches the nine entries added below.
    NamedList out(9);
    out.add("lambda", lambda);
    out.add("gls_mean", numeric_matrix(g.gls_mean, g.m, g.k));
    out.add("sigma2", numeric_matrix(g.sigma2, g.m, g.k));
    out.add("logLik", numeric_matrix(g.logLik, g.m, g.k));
    out.add("valid", valid);
    out.add("status", status);
    out.add("lambda_valid", logical_vector(g.lambda_valid));
    out.add("lambda_status", Rcpp::wrap(g.lambda_status));
    out.add("max_lambda", numeric(g.max_lambda));
    return out.finish();
}

SEXP fast_lambda_tree_optimize_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X,
                                   SEXP max_lambda, bool lr_test, bool profile,
                                   int profile_points, int trait_chunk, int n_threads, double tol) {
    using namespace tarnwick::rvalues;
    const LambdaTree tree = read_lambda_tree(tarnwick::tree::record_view(compiled_tree));
    check_traits_shape(X, tree);
    check_counts(trait_chunk, n_threads);
    // The second test rejects zero and negative tolerances.
    if (!std::isfinite(tol) || !(tol > 0.0)) Rcpp::stop("tol must be finite and positive.");
    // profile_points divides by points - 1, so at least two points are required.
    if (profile && profile_points < 2) {
        Rcpp::stop("profile_points must be at least two when profile is TRUE.");
    }
    const TraitMatrix x = finite_traits(X);
    // The tree boundary is used unless max_lambda lowers it; a bad max_lambda makes search_bound
    // throw.
    const double bound = search_bound(tree_boundary(tree), read_max_lambda(max_lambda));

    const LambdaOptimum r = optimize_lambda(tree, x, bound, lr_test, profile, profile_points, tol,
                                            tarnwick::r_interrupt());

    // Eighteen entries: thirteen fixed ones, three for the profile (NULL when absent), peaks and
    // tied_tips.
    NamedList out(18);
    // Each pair of names holds the very same vector.
    SEXP lambda_hat = out.add("lambda", numeric(r.lambda));
    out.add("lambda_hat", lambda_hat);
    SEXP logLik = out.add("logLik", numeric(r.logLik));
    out.add("logL", logLik);
    out.add("gls_mean", numeric(r.gls_mean));
    out.add("sigma2", numeric(r.sigma2));
    SEXP logLik0 = out.add("logLik0", numeric(r.logLik0));
    out.add("logL0", logLik0);
    out.add("LR", numeric(r.LR));
    out.add("P", numeric(r.P));
    out.add("valid", logical_vector(r.valid));
    out.add("status", Rcpp::wrap(r.status));
    out.add("max_lambda", numeric(r.max_lambda));
    if (r.has_profile) {
        const int n_points = static_cast<int>(r.profile_lambda.size());
        // Shield keeps both vectors protected from R's collector while the pair list and later
        // entries are allocated, since each is inserted into two lists.
        Rcpp::Shield<SEXP> points(numeric(r.profile_lambda));
        Rcpp::Shield<SEXP> values(numeric_matrix(r.profile_logLik, n_points, x.n_col));
        // The profile appears twice: as a lambda/logLik pair and as the flat profile_lambda and
        // profile_logLik entries, both built from the same two vectors.
        NamedList pair(2);
        pair.add("lambda", points);
        pair.add("logLik", values);
        out.add("profile", pair.finish());
        out.add("profile_lambda", points);
        out.add("profile_logLik", values);
    } else {
        out.add("profile", R_NilValue);
        out.add("profile_lambda", R_NilValue);
        out.add("profile_logLik", R_NilValue);
    }
    out.add("peaks", integer(r.peaks));
    // Traits with no tie keep the list's default NULL entry.
    Rcpp::List tied(x.n_col);
    for (int j = 0; j < x.n_col; ++j) {
        if (r.tied[j].empty()) continue;
        std::vector<int> ids(r.tied[j]);
        for (int& id : ids) ++id;  // tip ids as R numbers them
        tied[j] = integer(ids);
    }
    out.add("tied_tips", tied);
    return out.finish();
}
