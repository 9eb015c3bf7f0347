// R side of the K subsystem: converts arguments into plain views, runs the
// kernels, and builds the result lists. The kernels never see R.
#include "core/arma.h"

#include "k/routines.h"

#include "boundary/frame.h"
#include "boundary/r_values.h"
#include "k/batch.h"
#include "k/dense.h"
#include "k/permutation.h"
#include "boundary/record_r.h"
#include "k/strategy.h"
#include "boundary/host_r.h"
#include "boundary/options.h"

#include <cmath>

using namespace tarnwick::rvalues;

namespace {

// Bytes per MiB: k_strategy_cpp uses it to turn the megabyte budget into bytes and to report the
// budget and workspace back in MiB.
constexpr double bytes_per_mib = 1048576.0;

// Allocates a rows x cols double matrix without filling it; both sizes are narrowed to int because
// Rf_allocMatrix takes int dimensions.
SEXP column_matrix(R_xlen_t rows, R_xlen_t cols) {
    return Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols));
}

// The dense permutation test; `with_sim` adds the nsim x p matrix of K.
SEXP chol_permutation(const arma::mat& X, const arma::mat& cholC, double trace_C,
                      Rcpp::IntegerMatrix permutations, int n_threads, bool with_sim) {
    // Sizes are checked before the factor is turned into a basis, so make_basis and
    // permutation_test only get a factor whose size matches the rows of X.
    tarnwick::k::check_factor(X.n_rows, cholC.n_rows, cholC.n_cols);
    const int n = static_cast<int>(X.n_rows), p = static_cast<int>(X.n_cols);
    const int nsim = permutations.nrow();
    // nsim is the row count of the permutation matrix, so each row is one permutation of the n
    // tips.
    tarnwick::k::check_permutations(permutations.begin(), nsim, permutations.ncol(), n);
    const tarnwick::k::Basis basis = tarnwick::k::make_basis(cholC.memptr(), n, trace_C);
    // The list length counts the entries added below: K and P, plus sim_K when with_sim is set.
    NamedList out(with_sim ? 3 : 2);
    SEXP K = out.add("K", column_matrix(p, 1));
    SEXP P = out.add("P", column_matrix(p, 1));
    // Without with_sim no matrix is allocated, and permutation_test gets a null pointer in its
    // place.
    SEXP sim = with_sim ? out.add("sim_K", column_matrix(nsim, p)) : R_NilValue;
    tarnwick::k::permutation_test(basis, X.memptr(), p, permutations.begin(), nsim, n_threads, REAL(K), REAL(P),
                             with_sim ? REAL(sim) : nullptr);
    return out.finish();
}

}  // namespace

// Observed K of every column of X, with no permutations; work is scratch space for k_values and is
// created fresh on each call.
arma::mat fast_k_chol_batch_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C) {
    tarnwick::k::check_factor(X.n_rows, cholC.n_rows, cholC.n_cols);
    const tarnwick::k::Basis basis = tarnwick::k::make_basis(cholC.memptr(), static_cast<int>(X.n_rows), trace_C);
    arma::mat K(X.n_cols, 1);
    std::vector<double> work;
    tarnwick::k::k_values(basis, X.memptr(), static_cast<int>(X.n_cols), K.memptr(), work);
    return K;
}

SEXP fast_k_chol_permutation_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C,
                                 Rcpp::IntegerMatrix permutations, int n_threads) {
    // Same test as fast_k_chol_permutation_p_cpp, but it also returns the nsim x p matrix of
    // permuted K.
    return chol_permutation(X, cholC, trace_C, permutations, n_threads, true);
}

SEXP fast_k_chol_permutation_p_cpp(const arma::mat& X, const arma::mat& cholC, double trace_C,
                                   Rcpp::IntegerMatrix permutations, int n_threads) {
    return chol_permutation(X, cholC, trace_C, permutations, n_threads, false);
}

SEXP k_strategy_cpp(int n_tip, int n_traits, int nsim, double budget_mb, int trait_chunk, int n_total,
                    int n_threads) {
    // Only a finite positive budget is converted to bytes, e.g. 2 becomes 2097152. Zero, negative,
    // NaN or infinite values reach select unchanged, and select reports them through
    // budget_invalid.
    const double budget = std::isfinite(budget_mb) && budget_mb > 0 ? budget_mb * bytes_per_mib : budget_mb;
    tarnwick::k::Strategy s = tarnwick::k::select(n_tip, n_traits, nsim, budget, n_total, trait_chunk);
    // With more than one thread the strategy is unfused, which matches run_permutation_test: it
    // unfuses whenever its thread count is not 1.
    if (n_threads > 1 && s.fuse) tarnwick::k::unfuse(s);
    const auto& ladder = tarnwick::k::block_ladder();
    // Eighteen entries, one for each add below. gate_chunk, hybrid_gate_nsim, fuse_max_chunk and
    // hybrid_min_nsim are fixed values and are not read from the strategy.
    NamedList out(18);
    out.add("hybrid", logical(s.hybrid));
    out.add("fuse", logical(s.fuse));
    out.add("block", integer(s.block));
    out.add("chunk", integer(s.chunk));
    out.add("n_total", integer(s.n_total));
    out.add("n_total_estimated", integer(s.n_total_estimated));
    out.add("rule_block", integer(s.rule_block));
    out.add("block_capped_to_nsim", logical(s.block_capped_to_nsim));
    out.add("budget_invalid", logical(s.budget_invalid));
    out.add("gate_chunk", logical(false));
    out.add("gate_nsim", logical(s.gate_nsim));
    out.add("hybrid_gate_nsim", logical(false));
    out.add("budget_mb", numeric(s.budget / bytes_per_mib));
    out.add("workspace_mb", numeric(s.workspace / bytes_per_mib));
    out.add("n_threads", integer(n_threads));
    out.add("fuse_max_chunk", integer(10));
    out.add("hybrid_min_nsim", integer(0));
    out.add("ladder", integer(std::vector<int>(ladder.begin(), ladder.end())));
    return out.finish();
}

SEXP fast_k_tree_permutation_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int nsim, SEXP permutations,
                                 int trait_chunk, bool return_sim, bool include_observed, int n_threads,
                                 int simulation_chunk) {
    tarnwick::k::PermutationOptions options;
    options.nsim = nsim;
    options.trait_chunk = trait_chunk;
    options.include_observed = include_observed;
    options.n_threads = n_threads;
    options.simulation_chunk = simulation_chunk;
    // The block budget comes from the package option, not from an argument. It drives strategy
    // selection and the batch and sweep sizes.
    options.budget_bytes = tarnwick::options::k_block_budget_bytes();
    const tarnwick::k::PreparedTest test =
        tarnwick::k::prepare_permutation_test(tarnwick::tree::record_view(compiled_tree), X.begin(), X.nrow(), X.ncol(), options);
    // A non-NULL permutations argument switches to controlled mode. Its rows must have nsim rows,
    // one column per tip, and each row must be 1:n in some order.
    const bool controlled = permutations != R_NilValue;
    Rcpp::IntegerMatrix supplied;
    if (controlled) {
        supplied = tarnwick::frame::convert_named<Rcpp::IntegerMatrix>(permutations, "permutations");
        tarnwick::k::check_permutations(test, supplied.begin(), supplied.nrow(), supplied.ncol());
    }

    NamedList out(return_sim ? 13 : 12);
    // Shield keeps sim protected while the list entries below are allocated; it holds R_NilValue
    // when no simulated matrix is requested.
    Rcpp::Shield<SEXP> sim(return_sim ? column_matrix(nsim, test.p) : R_NilValue);
    // A null row pointer means internal shuffles, drawn with r_rng().
    const tarnwick::k::PermutationResult r =
        tarnwick::k::run_permutation_test(test, controlled ? supplied.begin() : nullptr, return_sim ? REAL(sim) : nullptr,
                                    tarnwick::r_rng(), tarnwick::r_interrupt());
    // Undefined P and MCSE_P are NA in R.
    const auto with_na = [](std::vector<double> v) {
        for (double& x : v) {
            if (std::isnan(x)) x = NA_REAL;
        }
        return numeric(v);
    };
    out.add("K", numeric(r.K));
    out.add("P", with_na(r.P));
    out.add("exceedance_count", numeric(r.exceedance_count));
    out.add("nsim_requested", integer(nsim));
    out.add("nsim_successful", integer(r.nsim_successful));
    out.add("n_randomizations", integer(r.n_randomizations));
    out.add("MCSE_P", with_na(r.MCSE_P));
    // Records whether the rows came from the caller or were drawn internally.
    out.add("permutation_mode", string(controlled ? "controlled" : "internal_rng"));
    out.add("include_observed", logical(r.include_observed));
    out.add("simulation_chunk", integer(simulation_chunk));
    out.add("sum_inv", numeric(test.cache.sum_inv));
    out.add("normalization", numeric(test.cache.normalization));
    if (return_sim) out.add("sim_K", sim);
    return out.finish();
}

SEXP fast_k_tree_batch_cpp(Rcpp::List compiled_tree, Rcpp::NumericMatrix X, int trait_chunk) {
    // Observed K only, with no permutations. It uses a separate tree reader and cache rather than
    // prepare_permutation_test.
    const tarnwick::tree::Tree tree = tarnwick::k::read_batch_tree(tarnwick::tree::record_view(compiled_tree));
    tarnwick::k::check_batch_input(tree, X.nrow(), X.ncol(), trait_chunk);
    const tarnwick::k::BatchCache cache = tarnwick::k::build_batch_cache(tree);
    // Besides K, the batch result carries each trait's GLS mean and the numerator and denominator
    // of K.
    const tarnwick::k::BatchResult r = tarnwick::k::batch_k(tree, cache, X.begin(), X.ncol(), trait_chunk);
    NamedList out(6);
    out.add("K", numeric(r.K));
    out.add("gls_mean", numeric(r.gls_mean));
    out.add("numerator", numeric(r.numerator));
    out.add("denominator", numeric(r.denominator));
    out.add("sum_inv", numeric(cache.sum_inv));
    out.add("normalization", numeric(cache.normalization));
    return out.finish();
}
