// R side of the Mk ancestral-state routines: views of the R arguments for
// the engine, and results (deviance with its recovery attributes, ancestral
// matrices) built back as R values. Ancestral rows come out of the engine
// row-major and go to R as a column-major (n - 1) x k matrix.
#include "core/arma.h"

#include "ace/routines.h"

#include "ace/engine.h"
#include "ace/er_reference.h"
#include "ace/gradient.h"
#include "ace/workspace.h"
#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "boundary/workspace.h"

#include <cmath>
#include <utility>

using tarnwick::ace::AceEngineState;
using tarnwick::ace::AceFitWorkspace;
using tarnwick::ace::AceInputs;
using tarnwick::ace::AceRunOptions;
using tarnwick::MkIndexView;

namespace {

// Connects R calls to the Mk ancestral-state engine. Each entry point wraps R vectors and matrices
// as borrowed views, runs the engine or the equal-rates reference fit, and builds the results back
// as R values. The fit routines work on a prepared workspace behind a tagged external pointer, so
// the tree is stored once and the engine state, with its conditional likelihoods and recovery
// counters, persists between calls. The discrete routines take the tree on every call and use a
// fresh state. Deviance-only routines return 1e50 instead of stopping on unusable rates or a
// non-finite result, while routines that return ancestral rows stop with an R error.
constexpr double kBadDeviance = 1e50;

// The view points into the matrix's own column-major storage, so it is valid only while that R
// object lives.
MkIndexView index_view(const Rcpp::IntegerMatrix& m) {
    return {m.begin(), m.nrow(), m.ncol()};
}

// Any NaN, infinite or negative entry refuses the whole vector. An empty vector passes this check.
bool rates_usable(const arma::vec& par) {
    for (double x : par)
        if (!std::isfinite(x) || x < 0.0) return false;
    return true;
}

// Every pointer in the result borrows from the arguments, so the AceInputs must not outlive them.
// The tip count is taken from tip_state's length, and the engine checks it against the edge
// matrix.
AceInputs inputs(const Rcpp::IntegerMatrix& edge, const arma::vec& edge_length,
                 const Rcpp::IntegerVector& tip_state, const Rcpp::IntegerMatrix& rate_index) {
    AceInputs in;
    in.edge = index_view(edge);
    in.edge_length = edge_length.memptr();
    in.n_edge_length = edge_length.n_elem;
    in.tip_state = tip_state.begin();
    in.n_tip = static_cast<std::size_t>(tip_state.size());
    in.rate_index = index_view(rate_index);
    return in;
}

// Ancestral rows as an R matrix of (n - 1) rows and k columns.
SEXP ancestral_matrix(const std::vector<double>& rows, int n_rows, int k) {
    // Converts the engine's row-major rows to R's column-major layout entry by entry. For example,
    // with k = 3, rows[1 * 3 + 2] goes to m(1, 2). rows must hold at least n_rows * k values.
    Rcpp::NumericMatrix m(n_rows, k);
    for (int r = 0; r < n_rows; ++r)
        for (int j = 0; j < k; ++j) m(r, j) = rows[static_cast<std::size_t>(r) * k + j];
    return m;
}

// deviance, loglik, lik.anc, then the named counters that are non-zero.
SEXP liks_list(double deviance, const std::vector<double>& rows, int n_rows, int k,
               const std::vector<std::pair<const char*, std::uint32_t>>& counters) {
    // Counting the non-zero counters first sizes the list exactly. Counters {3, 0, 1} give extra =
    // 2 and a list of 5 entries.
    R_xlen_t extra = 0;
    for (const auto& c : counters) extra += c.second != 0;
    tarnwick::rvalues::NamedList out(3 + extra);
    out.add("deviance", tarnwick::rvalues::numeric(deviance));
    // loglik is -deviance / 2, so a deviance of 10 gives -5.
    out.add("loglik", tarnwick::rvalues::numeric(-0.5 * deviance));
    out.add("lik.anc", ancestral_matrix(rows, n_rows, k));
    for (const auto& c : counters)
        if (c.second != 0) out.add(c.first, tarnwick::rvalues::numeric(c.second));
    return out.finish();
}

// Tag of ACE fit workspace handles; any other external pointer is refused.
constexpr const char* kAceTag = "tarnwick_ace_fit_workspace";

// The workspace behind a handle (null when released).
AceFitWorkspace* ace_address(SEXP handle) {
    // A handle with another tag raises the given error. A released handle yields null instead, and
    // each caller decides how to treat that.
    return tarnwick::workspace::address<AceFitWorkspace>(handle, kAceTag, "workspace",
                                                         "workspace is not an ACE fit workspace.");
}

// The live workspace behind a handle.
AceFitWorkspace& live(SEXP handle) {
    // Every routine that runs the engine comes through here, so a released workspace stops with an
    // R error instead of being dereferenced.
    AceFitWorkspace* ws = ace_address(handle);
    if (ws == nullptr) Rcpp::stop("ACE fit workspace has been released.");
    return *ws;
}

// Tip projection is always on for workspace runs. With out null, the engine returns the deviance
// without producing ancestral rows.
double fit_run(AceFitWorkspace& ws, const arma::vec& par, std::vector<double>* out,
               bool conditional_only, bool stiffness_check) {
    AceRunOptions options;
    options.conditional_only = conditional_only;
    options.tip_projection = true;
    options.stiffness_check = stiffness_check;
    return tarnwick::ace::ace_engine_run(ws.inputs(), par.memptr(), par.n_elem, out, options, ws.state);
}

}  // namespace

SEXP fast_ace_fit_prepare_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                              Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                              int n_threads) {
    auto ws = tarnwick::ace::ace_fit_prepare(inputs(edge, edge_length, tip_state, rate_index), n_threads);
    return tarnwick::workspace::make_handle(std::move(ws), nullptr, kAceTag);
}

// The engine's +Inf, returned when a rescaling sum fails, is mapped to the same sentinel as
// unusable rates.
double fast_ace_fit_deviance_cpp(SEXP workspace, const arma::vec& par, bool stiffness_check) {
    AceFitWorkspace& ws = live(workspace);
    if (!rates_usable(par)) return kBadDeviance;
    const double deviance = fit_run(ws, par, nullptr, false, stiffness_check);
    return std::isfinite(deviance) ? deviance : kBadDeviance;
}

SEXP fast_ace_fit_liks_cpp(SEXP workspace, const arma::vec& par, bool conditional_only,
                           bool stiffness_check) {
    AceFitWorkspace& ws = live(workspace);
    if (!rates_usable(par)) Rcpp::stop("par must be finite and non-negative.");
    std::vector<double> rows;
    const double deviance = fit_run(ws, par, &rows, conditional_only, stiffness_check);
    if (!std::isfinite(deviance)) Rcpp::stop("ancestral likelihood calculation failed.");
    // A binary tree with n tips has n - 1 internal nodes, so 5 tips give a 4 x rate_nrow matrix.
    // No counters are passed, so the list holds exactly three entries.
    return liks_list(deviance, rows, static_cast<int>(ws.tip_state.size()) - 1, ws.rate_nrow, {});
}

double fast_ace_er_deviance_cpp(SEXP workspace, double rate) {
    AceFitWorkspace& ws = live(workspace);
    // Validation runs on every call. ace_er_deviance itself returns +Inf for a NaN or negative
    // rate.
    tarnwick::ace::ace_er_validate(ws);
    return tarnwick::ace::ace_er_deviance(ws, rate);
}

SEXP fast_ace_er_reference_cpp(SEXP workspace) {
    AceFitWorkspace& ws = live(workspace);
    const tarnwick::ace::AceErFit fit = tarnwick::ace::ace_er_reference(ws, tarnwick::r_interrupt());
    using namespace tarnwick::rvalues;
    NamedList diagnostics(6);
    diagnostics.add("method", string("ER log-grid + Brent (analytic transitions)"));
    diagnostics.add("endpoint", string(fit.endpoint));
    diagnostics.add("independence_deviance_gap", numeric(fit.independence_deviance - fit.deviance));
    // Subtracting ln k weights each root state by 1/k instead of summing over them. With k = 4 and
    // deviance 20, this gives -10 - ln 4 ≈ -11.386.
    diagnostics.add("uniform_root_loglik", numeric(-0.5 * fit.deviance - std::log(static_cast<double>(ws.rate_nrow))));
    diagnostics.add("objective_evaluations", integer(fit.evaluations));
    diagnostics.add("grid_points", integer(fit.grid_points));
    NamedList out(4);
    out.add("rates", numeric(fit.rate));
    out.add("loglik", numeric(-0.5 * fit.deviance));
    // Convergence is 0 whenever the best deviance is finite, including fits that end at the zero
    // or independent endpoint.
    out.add("convergence", integer(std::isfinite(fit.deviance) ? 0 : 1));
    out.add("diagnostics", diagnostics.finish());
    return out.finish();
}

void fast_ace_fit_update_cpp(SEXP workspace, Rcpp::IntegerVector tip_state) {
    // Only the tip states change. The edges, branch lengths and rate layout stay as they were at
    // prepare time.
    tarnwick::ace::ace_fit_update(live(workspace), tip_state.begin(), static_cast<std::size_t>(tip_state.size()));
}

double fast_ace_fit_recoveries_cpp(SEXP workspace) {
    // The counter is read from the workspace's persistent state, so it reflects the runs made on
    // this workspace.
    return static_cast<double>(live(workspace).state.er_recoveries);
}

SEXP fast_ace_fit_stability_cpp(SEXP workspace) {
    const AceEngineState& st = live(workspace).state;
    // The order is fixed: stable recoveries first, then probability recoveries.
    return tarnwick::rvalues::numeric(std::vector<double>{static_cast<double>(st.stable_recoveries),
                                                          static_cast<double>(st.probability_recoveries)});
}

namespace {

// Root weights as the routines take them: one finite value of at least 0
// per state.
const double* root_weights_view(const AceFitWorkspace& ws, const arma::vec& w) {
    // The length must equal the state count, and a NaN fails isfinite. Weights that are all zero
    // still pass here.
    bool ok = static_cast<int>(w.n_elem) == ws.rate_nrow;
    for (double x : w) ok = ok && std::isfinite(x) && x >= 0.0;
    if (!ok) Rcpp::stop("root_weights must hold one finite weight of at least 0 per state.");
    return w.memptr();
}

}  // namespace

SEXP fast_ace_fit_gradient_cpp(SEXP workspace, const arma::vec& par, const arma::vec& root_weights) {
    AceFitWorkspace& ws = live(workspace);
    if (!rates_usable(par)) Rcpp::stop("par must be finite and non-negative.");
    const double* w = root_weights_view(ws, root_weights);
    std::vector<double> gradient;
    // The gradient's working storage belongs to the workspace and is reused across calls.
    const double deviance = tarnwick::ace::ace_deviance_gradient(ws.inputs(), par.memptr(), par.n_elem, w, gradient,
                                                                   &ws.gradient);
    using namespace tarnwick::rvalues;
    NamedList out(2);
    out.add("deviance", numeric(std::isfinite(deviance) ? deviance : NA_REAL));
    // A non-finite deviance becomes NA and an empty gradient becomes NULL; neither stops the call.
    out.add("gradient", gradient.empty() ? R_NilValue : numeric(gradient));
    return out.finish();
}

SEXP fast_ace_fit_root_cpp(SEXP workspace, const arma::vec& par, int root_prior,
                           const arma::vec& root_weights, bool marginal) {
    AceFitWorkspace& ws = live(workspace);
    if (!rates_usable(par)) Rcpp::stop("par must be finite and non-negative.");
    // The integer maps onto AceRoot by position. Values outside 0 to 3 are refused before the
    // cast.
    if (root_prior < 0 || root_prior > 3)
        Rcpp::stop("root_prior must be 0 (sum), 1 (weights), 2 (stationary) or 3 (conditional).");
    AceRunOptions options;
    options.tip_projection = true;
    options.root = static_cast<tarnwick::ace::AceRoot>(root_prior);
    // Weights are checked and used only for root_prior 1; for the other priors root_weights is
    // ignored.
    if (options.root == tarnwick::ace::AceRoot::weights) options.root_weights = root_weights_view(ws, root_weights);
    std::vector<double> rows;
    const double deviance =
        tarnwick::ace::ace_engine_run(ws.inputs(), par.memptr(), par.n_elem, marginal ? &rows : nullptr, options, ws.state);
    // When no marginal rows are requested, a non-finite deviance becomes the sentinel, as in the
    // other deviance routines.
    if (!marginal) return tarnwick::rvalues::numeric(std::isfinite(deviance) ? deviance : kBadDeviance);
    if (!std::isfinite(deviance)) Rcpp::stop("ancestral likelihood calculation failed.");
    return liks_list(deviance, rows, static_cast<int>(ws.tip_state.size()) - 1, ws.rate_nrow, {});
}

double fast_ace_fit_rate_scale_cpp(SEXP workspace) {
    // ace_rate_scale returns 0.1 when no branch is positive and otherwise the equal-rates
    // estimate. When that estimate is zero it falls back to 1 / total length, and when it is
    // infinite to 1 / shortest positive length.
    return tarnwick::ace::ace_rate_scale(live(workspace), tarnwick::r_interrupt());
}

double fast_ace_fit_bytes_cpp(SEXP workspace) {
    const AceFitWorkspace* ws = ace_address(workspace);
    // A released workspace reports 0 bytes instead of raising an error.
    return ws == nullptr ? 0.0 : tarnwick::ace::ace_fit_bytes(*ws);
}

void fast_ace_fit_release_cpp(SEXP workspace) {
    // The result is discarded; the call only serves the tag check, so a foreign external pointer
    // raises an error before anything is released.
    ace_address(workspace);
    tarnwick::workspace::release<AceFitWorkspace>(workspace);
}

SEXP fast_ace_discrete_deviance_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                    Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                    const arma::vec& par, bool tip_projection) {
    // No workspace is involved: a fresh state per call means the counters describe this call only.
    if (!rates_usable(par)) return tarnwick::rvalues::numeric(kBadDeviance);
    AceEngineState state;
    AceRunOptions options;
    options.tip_projection = tip_projection;
    const double deviance = tarnwick::ace::ace_engine_run(inputs(edge, edge_length, tip_state, rate_index),
                                                     par.memptr(), par.n_elem, nullptr, options, state);
    Rcpp::NumericVector out = Rcpp::NumericVector::create(std::isfinite(deviance) ? deviance : kBadDeviance);
    // Counters are attached as attributes only when non-zero. probability_recoveries is not
    // reported by this routine.
    if (state.er_recoveries != 0) out.attr("er_recoveries") = static_cast<double>(state.er_recoveries);
    if (state.stable_recoveries != 0) out.attr("stable_recoveries") = static_cast<double>(state.stable_recoveries);
    return out;
}

SEXP fast_ace_discrete_liks_cpp(Rcpp::IntegerMatrix edge, const arma::vec& edge_length,
                                Rcpp::IntegerVector tip_state, Rcpp::IntegerMatrix rate_index,
                                const arma::vec& par, bool conditional_only, bool tip_projection) {
    if (!rates_usable(par)) Rcpp::stop("par must be finite and non-negative.");
    AceEngineState state;
    AceRunOptions options;
    options.conditional_only = conditional_only;
    options.tip_projection = tip_projection;
    std::vector<double> rows;
    const double deviance = tarnwick::ace::ace_engine_run(inputs(edge, edge_length, tip_state, rate_index),
                                                     par.memptr(), par.n_elem, &rows, options, state);
    if (!std::isfinite(deviance)) Rcpp::stop("ancestral likelihood calculation failed.");
    // All three counters are offered, and liks_list keeps the non-zero ones as extra list entries.
    return liks_list(deviance, rows, static_cast<int>(tip_state.size()) - 1, rate_index.nrow(),
                     {{"er_recoveries", state.er_recoveries},
                      {"stable_recoveries", state.stable_recoveries},
                      {"probability_recoveries", state.probability_recoveries}});
}
