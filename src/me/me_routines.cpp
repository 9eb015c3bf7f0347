// R side of K and lambda with measurement error: reads the compiled tree and
// the trait and error matrices (one row per tip in tip-id order, R's 1-based
// tips are rows 0.. here), runs the kernels, builds the result lists.
#include "me/routines.h"

#include <cmath>
#include <string>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "boundary/record_r.h"
#include "lambda/tree_reader.h"
#include "me/pass.h"
#include "me/signal.h"

using namespace tarnwick::rvalues;

namespace {

using tarnwick::lambda::LambdaTree;

// Any failed check in the reader throws std::runtime_error with the message of the first failure.
LambdaTree read_tree(const Rcpp::List& compiled_tree) {
    return tarnwick::lambda::read_lambda_tree(tarnwick::tree::record_view(compiled_tree));
}

// Stops at the first non-finite entry, with a message that names the argument.
void check_values(const double* x, R_xlen_t n, const char* what) {
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) Rcpp::stop(std::string(what) + " must contain only finite values.");
    }
}

// Zero is allowed. Negative, NaN and infinite errors stop the call.
void check_errors(const double* se, R_xlen_t n) {
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isfinite(se[i]) || se[i] < 0) {
            Rcpp::stop("SE must contain only finite, non-negative standard errors.");
        }
    }
}

// X and SE of the same shape, one row per tip, finite values and errors.
void check_table(const LambdaTree& tree, const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& SE) {
    // The checks run in order: rows per tip, then at least one column, then SE's shape, then the
    // tip count. A 2-tip tree with 2-row matrices therefore reaches the tip-count message.
    if (X.nrow() != tree.n_tip) Rcpp::stop("X must have one row per compiled_tree tip (in tip-id order).");
    if (X.ncol() < 1) Rcpp::stop("X must contain at least one trait column.");
    if (SE.nrow() != X.nrow() || SE.ncol() != X.ncol()) Rcpp::stop("SE must have the shape of X.");
    if (tree.n_tip < 3) Rcpp::stop("compiled_tree must have at least 3 tips.");
    // Scans every nrow*ncol entry of the matrix, not just one column.
    check_values(X.begin(), Rf_xlength(X), "X");
    check_errors(SE.begin(), Rf_xlength(SE));
}

void check_threads(int n_threads) {
    if (n_threads < 1) Rcpp::stop("n_threads must be a positive integer.");
}

// Entry i goes to R's column-major slot (row i % nrow, column i / nrow), and NaN becomes NA_REAL.
SEXP numeric_matrix(const std::vector<double>& values, int nrow, int ncol) {
    Rcpp::NumericMatrix out(nrow, ncol);
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = std::isnan(values[i]) ? NA_REAL : values[i];
    return out;
}

// Per trait, NULL or the 1-based ids of the tips listed.
Rcpp::List tip_lists(const std::vector<std::vector<int>>& tips) {
    // Elements not assigned stay NULL: tips {{}, {0,4}} gives list(NULL, c(1L,5L)).
    Rcpp::List out(tips.size());
    for (std::size_t j = 0; j < tips.size(); ++j) {
        if (tips[j].empty()) continue;
        std::vector<int> ids(tips[j]);
        for (int& id : ids) ++id;  // tip ids as R numbers them
        out[j] = integer(ids);
    }
    return out;
}

// Takes v by value, so the caller's vector is left as it was.
SEXP with_na(std::vector<double> v) {
    for (double& x : v) {
        if (std::isnan(x)) x = NA_REAL;
    }
    return numeric(v);
}

}  // namespace

// Evaluates one trait at a given lambda and sigma2, and also returns the slope and curvature of
// the log-likelihood in sigma2. sigma2 = 0 passes the checks, but then any tip with a zero error
// makes the pass fail, and its fields come back NA.
SEXP me_loglik_cpp(Rcpp::List compiled_tree, Rcpp::NumericVector x, Rcpp::NumericVector se,
                   double lambda, double sigma2) {
    const LambdaTree tree = read_tree(compiled_tree);
    if (x.size() != tree.n_tip) Rcpp::stop("x must have one value per compiled_tree tip (in tip-id order).");
    if (se.size() != x.size()) Rcpp::stop("se must have the length of x.");
    check_values(x.begin(), x.size(), "x");
    check_errors(se.begin(), se.size());
    if (!std::isfinite(lambda) || lambda < 0) Rcpp::stop("lambda must be finite and non-negative.");
    if (!std::isfinite(sigma2) || sigma2 < 0) Rcpp::stop("sigma2 must be finite and non-negative.");
    // The pass takes variances, so each standard error is squared first.
    std::vector<double> se2(se.size());
    for (R_xlen_t i = 0; i < se.size(); ++i) se2[i] = se[i] * se[i];
    // One scratch of n_total positions is shared by both passes, which run one after the other;
    // the second overwrites the first's messages.
    tarnwick::me::PassScratch scratch(tree.n_total);
    const tarnwick::me::Evaluation e =
        tarnwick::me::evaluate(tree, lambda, sigma2, x.begin(), se2.data(), scratch);
    const tarnwick::me::Derivatives d =
        tarnwick::me::evaluate_derivatives(tree, lambda, sigma2, x.begin(), se2.data(), scratch);
    NamedList out(8);
    // When the pass is not ok, every field is NA, because the other values are undefined then.
    out.add("logLik", numeric(e.ok ? e.logLik : NA_REAL));
    out.add("gls_mean", numeric(e.ok ? e.gls_mean : NA_REAL));
    out.add("Q", numeric(e.ok ? e.Q : NA_REAL));
    out.add("log_det", numeric(e.ok ? e.log_det : NA_REAL));
    out.add("q1q", numeric(e.ok ? e.q1q : NA_REAL));
    // The derivative pass: its log-likelihood and the slope and curvature
    // in sigma2.
    out.add("logLik_d", numeric(d.at.ok ? d.at.logLik : NA_REAL));
    // With logLik = -(n log 2pi + log_det + Q)/2, the constant drops out, so the derivative in
    // sigma2 is -(d log_det + dQ)/2, and likewise for the curvature.
    out.add("d_logLik", numeric(d.at.ok ? -0.5 * (d.d_log_det + d.dQ) : NA_REAL));
    out.add("d2_logLik", numeric(d.at.ok ? -0.5 * (d.d2_log_det + d.d2Q) : NA_REAL));
    return out.finish();
}

// Permutation test of K with measurement error, for all trait columns of X at once.
SEXP me_k_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, Rcpp::NumericMatrix SE,
                          int nsim, bool include_observed, bool keep_sims, int n_threads) {
    const LambdaTree tree = read_tree(compiled_tree);
    check_table(tree, X, SE);
    if (nsim < 1) Rcpp::stop("nsim must be a positive integer.");
    check_threads(n_threads);
    const tarnwick::me::TraitTable traits(X.begin(), SE.begin(), X.nrow(), X.ncol());
    tarnwick::me::KTestOptions options;
    options.nsim = nsim;
    options.include_observed = include_observed;
    options.keep_sims = keep_sims;
    options.threads = n_threads;
    const tarnwick::me::KTestResult r =
        tarnwick::me::k_test(tree, traits, options, tarnwick::r_rng(), tarnwick::r_interrupt());
    NamedList out(6);
    out.add("K", with_na(r.K));
    out.add("sigma2", with_na(r.sigma2));
    out.add("logLik", with_na(r.logLik));
    out.add("exceedance_count", numeric(r.exceedance));
    // sim_K is NULL unless keep_sims; when kept, it has nsim rows and one column per trait.
    out.add("sim_K", keep_sims ? numeric_matrix(r.sim, nsim, X.ncol()) : R_NilValue);
    // Tip ids per trait are shifted to R's 1-based numbering, with NULL for traits that have none.
    out.add("exact_tips", tip_lists(r.exact));
    return out.finish();
}

SEXP me_lambda_fit_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, Rcpp::NumericMatrix SE,
                       int profile_points, int n_threads, double tol) {
    const LambdaTree tree = read_tree(compiled_tree);
    check_table(tree, X, SE);
    if (profile_points < 2) Rcpp::stop("profile_points must be at least two.");
    check_threads(n_threads);
    // The negated comparison also rejects NaN.
    if (!std::isfinite(tol) || !(tol > 0.0)) Rcpp::stop("tol must be finite and positive.");
    // The bound comes from the tree alone. On an ultrametric tree of height 10, a tip whose parent
    // sits at distance 8 gives 10/8 = 1.25, if that is the smallest such ratio; otherwise the
    // bound is 1. It is returned as max_lambda.
    const double bound = tarnwick::lambda::tree_boundary(tree);
    const tarnwick::me::TraitTable traits(X.begin(), SE.begin(), X.nrow(), X.ncol());
    const tarnwick::me::LambdaResult r = tarnwick::me::lambda_fit(
        tree, traits, bound, profile_points, tol, n_threads, tarnwick::r_interrupt());
    NamedList out(14);
    out.add("lambda", with_na(r.lambda));
    out.add("sigma2", with_na(r.sigma2));
    out.add("logLik", with_na(r.logLik));
    out.add("sigma2_0", with_na(r.sigma2_0));
    out.add("logLik0", with_na(r.logLik0));
    out.add("LR", with_na(r.LR));
    out.add("P", with_na(r.P));
    out.add("status", Rcpp::wrap(r.status));
    out.add("max_lambda", numeric(bound));
    out.add("profile_lambda", numeric(r.profile_lambda));
    // Rows follow the number of profile lambdas actually returned, and there is one column per
    // trait.
    out.add("profile_logLik", numeric_matrix(r.profile_logLik, static_cast<int>(r.profile_lambda.size()), X.ncol()));
    out.add("peaks", integer(r.peaks));
    // Both tip lists use 1-based ids, with NULL for traits that have none.
    out.add("tied_tips", tip_lists(r.tied));
    out.add("exact_tips", tip_lists(r.exact));
    return out.finish();
}
