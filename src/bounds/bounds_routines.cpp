// R side of the verified-bounds routines (Mk and count proposals, nuisance
// workspace and mixtures, the three-state transition audit): workspace
// handles, views of the R arguments for the kernels, interval vectors
// returned as two-column matrices. Node ids, states and pattern rows are
// 1-based as R writes them; interval matrices are row-major natively and
// column-major in R.
#include "core/arma.h"

#include "bounds/routines.h"

#include <utility>

#include <cmath>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "bounds/ard.h"
#include "bounds/common_mk.h"
#include "bounds/count.h"
#include "boundary/bounds_handle.h"
#include "boundary/bounds_interval.h"
#include "bounds/nuisance.h"
#include "boundary/bounds_record.h"
#include "bounds/tree.h"

using tarnwick::bounds::CommonMkWorkspace;
using tarnwick::bounds::I;
using tarnwick::bounds::NuisanceWorkspace;

namespace {

// Each handle returned to R carries one of these class names, and every routine checks it before
// using the workspace.
constexpr const char* kMkClass = "tarnwick_mk_workspace";
constexpr const char* kNuisanceClass = "tarnwick_nuisance_workspace";

// The view points into the R matrix's column-major integers without copying, so the matrix must
// outlive every use of the view.
tarnwick::bounds::PatternView pattern_view(const Rcpp::IntegerMatrix& m) {
    return {m.begin(), m.nrow(), m.ncol()};
}

// This runs the finalizer now. It does nothing on a handle whose address is already cleared.
void finalize_mk(SEXP handle) { tarnwick::workspace::finalize<CommonMkWorkspace>(handle); }

SEXP bank_diagnostics(const NuisanceWorkspace& ws) {
    namespace rv = tarnwick::rvalues;
    rv::NamedList out(5);
    out.add("upper_tail_count", rv::integer(ws.upper_tail_count));
    // Non-tail entries are the tail flags minus the upper-tail ones. For example, 10 flags with 3
    // upper gives 7.
    out.add("non_tail_count",
            rv::integer(static_cast<int>(ws.tail.size()) - ws.upper_tail_count));
    out.add("observed_state_count", rv::integer(ws.observed_state_count));
    out.add("observed_duplicate_non_tail_count", rv::integer(ws.observed_duplicate_non_tail_count));
    out.add("support_isolated_states", rv::integer(ws.support_isolated_states));
    return out.finish();
}

// A 3 x 3 R matrix (column-major) from one end of a row-major interval matrix.
SEXP ends(const std::vector<I>& m, bool upper) {
    Rcpp::NumericMatrix out(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out(i, j) = upper ? m[i * 3 + j].hi : m[i * 3 + j].lo;
    return out;
}

}  // namespace

SEXP heterogeneity_mk_prepare_cpp(Rcpp::List tree, Rcpp::IntegerMatrix rate_index,
                                  const arma::vec& rates) {
    auto ws = tarnwick::bounds::common_mk_prepare(tarnwick::bounds::tree_fields(tree),
                                               {rate_index.begin(), rate_index.nrow(), rate_index.ncol()},
                                               rates.memptr(), rates.n_elem, tarnwick::r_interrupt());
    return tarnwick::bounds::tagged_handle(std::move(ws), kMkClass);
}

// A wrong class stops the call. A handle released before has a null address, so a second release
// does nothing.
void heterogeneity_mk_release_cpp(SEXP workspace) {
    if (!tarnwick::bounds::is_handle(workspace, kMkClass)) Rcpp::stop("invalid common Mk workspace");
    finalize_mk(workspace);
}

SEXP heterogeneity_mk_simulate_cpp(SEXP workspace, int n_sim) {
    const char* invalid = "invalid common Mk simulation request";
    // A non-positive simulation count stops with the same message as a wrong handle.
    if (!tarnwick::bounds::is_handle(workspace, kMkClass) || n_sim <= 0) Rcpp::stop(invalid);
    CommonMkWorkspace& ws = *tarnwick::bounds::live_handle<CommonMkWorkspace>(workspace, kMkClass,
                                                                          invalid, invalid);
    // The size is checked in double so the int product cannot overflow. For example, 50000 tips
    // times 50000 simulations is 2.5e9, above the int limit, and stops.
    if (static_cast<double>(ws.n_tip) * n_sim > 2147483647.0)
        Rcpp::stop("common Mk simulation output is too large");
    // The matrix has one column per simulation and one row per tip, and the kernel writes into its
    // storage in place.
    Rcpp::IntegerMatrix out(ws.n_tip, n_sim);
    tarnwick::bounds::common_mk_simulate(ws, n_sim, tarnwick::r_rng(), tarnwick::r_interrupt(),
                                      out.begin());
    return out;
}

SEXP heterogeneity_mk_loglik_bounds_cpp(SEXP workspace, Rcpp::List tree,
                                        Rcpp::IntegerMatrix patterns) {
    const CommonMkWorkspace& ws = *tarnwick::bounds::live_handle<CommonMkWorkspace>(
        workspace, kMkClass, "invalid common Mk workspace", "released common Mk workspace");
    // The tree is rebuilt from the list on each call and must match the workspace before the bank
    // is derived from both.
    tarnwick::bounds::Tree t(tarnwick::bounds::tree_fields(tree), ws.n_states);
    if (!tarnwick::bounds::common_mk_matches(ws, t))
        Rcpp::stop("proposal workspace and tree do not match");
    const tarnwick::bounds::Bank bank = tarnwick::bounds::common_mk_bank(ws, t);
    return tarnwick::bounds::matrix(
        t.likelihood(pattern_view(patterns), bank, true, tarnwick::r_interrupt()));
}

SEXP heterogeneity_count_simulate_cpp(int n_states, Rcpp::LogicalVector mask) {
    Rcpp::IntegerVector out(mask.size());
    tarnwick::bounds::count_simulate(n_states, mask.begin(), static_cast<int>(mask.size()),
                                  tarnwick::r_rng(), tarnwick::r_interrupt(), out.begin());
    return out;
}

SEXP heterogeneity_count_loglik_cpp(Rcpp::IntegerMatrix bank, int n_states) {
    return tarnwick::bounds::matrix(
        tarnwick::bounds::count_loglik(pattern_view(bank), n_states, tarnwick::r_interrupt()));
}

SEXP heterogeneity_nuisance_add_gamma_cpp(double lower, double upper, double gamma) {
    const auto r = tarnwick::bounds::nuisance_add_gamma(lower, upper, gamma);
    return tarnwick::rvalues::numeric(std::vector<double>{r[0], r[1]});
}

SEXP heterogeneity_nuisance_prepare_cpp(Rcpp::List tree, Rcpp::IntegerMatrix bank,
                                        Rcpp::IntegerMatrix rate_index, Rcpp::NumericMatrix proposal,
                                        Rcpp::LogicalVector tail, bool equal_rates) {
    tarnwick::bounds::NuisanceInput in;
    in.bank = pattern_view(bank);
    in.rate_index = pattern_view(rate_index);
    in.proposal = proposal.begin();
    in.proposal_rows = proposal.nrow();
    in.proposal_cols = proposal.ncol();
    in.tail = tail.begin();
    in.tail_length = static_cast<int>(tail.size());
    in.equal_rates = equal_rates;
    auto ws = std::make_unique<NuisanceWorkspace>(tarnwick::bounds::tree_fields(tree), in);
    // A reference is taken before the move, because ownership passes to the handle. The handle is
    // shielded, so the object stays alive while its diagnostics are read.
    const NuisanceWorkspace& built = *ws;
    Rcpp::Shield<SEXP> handle(tarnwick::bounds::tagged_handle(std::move(ws), kNuisanceClass));
    Rf_setAttrib(handle, Rf_install("bank_diagnostics"), bank_diagnostics(built));
    return handle;
}

void heterogeneity_nuisance_release_cpp(SEXP workspace) {
    // live_handle only validates here, and its result is ignored. Unlike the Mk release, a second
    // release stops with "released nuisance workspace".
    tarnwick::bounds::live_handle<NuisanceWorkspace>(workspace, kNuisanceClass,
                                                  "invalid nuisance workspace",
                                                  "released nuisance workspace");
    tarnwick::workspace::finalize<NuisanceWorkspace>(workspace);
}

SEXP heterogeneity_nuisance_mixture_cpp(Rcpp::List components) {
    std::vector<Rcpp::NumericMatrix> kept;
    std::vector<tarnwick::bounds::MixtureComponent> views;
    // Reserving avoids reallocation, so each kept matrix stays in place while the views are built.
    kept.reserve(components.size());
    for (R_xlen_t m = 0; m < components.size(); ++m) {
        SEXP x = components[m];
        tarnwick::bounds::MixtureComponent v;
        SEXP dim = Rf_getAttrib(x, R_DimSymbol);
        // Logical, integer and double matrices are accepted. Anything else is pushed as a
        // default-constructed view, so component positions still line up.
        const bool numeric = TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
        if (numeric && Rf_length(dim) == 2) {
            kept.emplace_back(x);  // integer storage is coerced to double
            v.bounds = kept.back().begin();
            v.rows = kept.back().nrow();
            v.cols = kept.back().ncol();
        }
        views.push_back(v);
    }
    return tarnwick::bounds::matrix(tarnwick::bounds::nuisance_mixture(views));
}

SEXP heterogeneity_ard_boundary_cpp(Rcpp::NumericMatrix rate_lower, Rcpp::NumericMatrix rate_upper,
                                    double t, int power) {
    // The audit accepts only 3 x 3 boxes, a finite positive t, and power from 8 to 30.
    if (rate_lower.nrow() != 3 || rate_lower.ncol() != 3 || rate_upper.nrow() != 3 ||
        rate_upper.ncol() != 3 || !std::isfinite(t) || !(t > 0.0) || power < 8 || power > 30)
        Rcpp::stop("invalid three-state transition audit");
    std::vector<I> box(9, I{0.0, 0.0});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (i == j) continue;
            const double lo = rate_lower(i, j);
            const double hi = rate_upper(i, j);
            // Lower rates must be finite and non-negative. Upper rates may be +Inf but not NaN,
            // and may not be below the lower rate. Diagonal entries stay [0, 0].
            if (!std::isfinite(lo) || lo < 0.0 || std::isnan(hi) || !(hi >= lo))
                Rcpp::stop("invalid transition rate box");
            box[i * 3 + j] = {lo, hi};
        }
    // The raw resolvent hull is returned next to the final enclosure, so the two can be compared.
    const std::vector<I> R = tarnwick::bounds::resolvent3(t, box, power);
    const std::vector<I> P = tarnwick::bounds::ard_box_transition(t, box, power);
    namespace rv = tarnwick::rvalues;
    rv::NamedList out(5);
    out.add("resolvent_lower", ends(R, false));
    out.add("resolvent_upper", ends(R, true));
    out.add("lower", ends(P, false));
    out.add("upper", ends(P, true));
    // This is the allowance that ard_box_transition adds to every end. For example, power 8 gives
    // 0.125.
    out.add("Euler_error", rv::numeric(std::ldexp(32.0, -power)));
    return out.finish();
}
