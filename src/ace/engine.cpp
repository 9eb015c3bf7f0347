// Mk pruning engine, one run from top to bottom: the transition method
// (recovery.cpp), the pruning pass (pruning.cpp), the marginal pass
// (marginal.cpp), then the output check with its stable rerun. Node numbers
// are 1-based (R's); rows of L and of the ancestral output are 0-based.
#include "ace/run.h"

#include <cmath>
#include <stdexcept>

namespace tarnwick::ace {


namespace {

// Working storage keeps its size from run to run (a fit makes thousands of
// runs); only the projection flags start every run cleared.
void size_work(AceEngineState& st, int k) {
    const std::size_t n = static_cast<std::size_t>(k);
    st.work.size(k);
    if (st.cm.size() != n) st.cm.assign(n, cplx(0.0, 0.0));
    if (st.projection.size() != n * (n + 1)) st.projection.assign(n * (n + 1), cplx(0.0, 0.0));
    st.projection_done.assign(n + 1, false);
}

}  // namespace

double ace_engine_run(const AceInputs& in, const double* par, std::size_t n_par,
                      std::vector<double>* out, const AceRunOptions& options,
                      AceEngineState& state) {
    // The edge matrix fixes the tip count, so that a short tip_state is
    // reported as such rather than as a malformed edge matrix.
    if (in.edge.ncol != 2 || in.edge.nrow % 2 != 0)
        throw std::runtime_error("edge must be a postorder binary-tree edge matrix.");
    const long long n = static_cast<long long>(in.edge.nrow) / 2 + 1;
    if (static_cast<long long>(in.n_tip) != n)
        throw std::runtime_error("tip_state must have one value per tip.");
    if (static_cast<long long>(in.n_edge_length) != 2 * (n - 1))
        throw std::runtime_error("edge_length must have one value per edge.");
    mk_require_states(in.rate_index);
    const int k = in.rate_index.nrow;
    ace_build_tip_rows(in, k, state);

    Run run{in, state, k, n, AceMethod::stable, mk_rate_matrix(in.rate_index, par, n_par)};
    if (state.tables != nullptr) state.tables->begin_run();
    size_work(state, k);
    run.method = choose_method(run, par, n_par, options);
    state.real_eigen = run.method == AceMethod::eigen && real_decomposition(state);
    run.projection = options.tip_projection;
    if (run.method == AceMethod::eigen && run.projection && state.tables != nullptr)
        state.tables->begin_eigen_run(state.eigen.values);

    const double logsum = prune(run);
    if (std::isnan(logsum)) return kInf;
    double deviance = -2.0 * logsum;
    const long long root = in.edge(in.edge.nrow - 1, 0);
    std::vector<double> weights;
    if (options.root != AceRoot::sum) {
        const double* row = &state.L[static_cast<std::size_t>(root - 1) * k];
        switch (options.root) {
        case AceRoot::weights: weights.assign(options.root_weights, options.root_weights + k); break;
        case AceRoot::stationary: mk_stationary(run.Q, weights); break;
        default: weights.assign(row, row + k); break;
        }
        double s = 0.0;
        for (int i = 0; i < k; ++i) s += weights[i] * row[i];
        if (!(s > 0.0 && std::isfinite(s))) return kInf;
        deviance = -2.0 * (logsum + std::log(s));
    }
    if (out == nullptr) return deviance;

    // Internal rows of L, copied: L itself stays the conditional likelihoods.
    const std::size_t first = static_cast<std::size_t>(n) * k;
    out->assign(state.L.begin() + first, state.L.end());
    if (!weights.empty() && !options.conditional_only) {
        double* row = &(*out)[static_cast<std::size_t>(root - n - 1) * k];
        double s = 0.0;
        for (int i = 0; i < k; ++i) s += row[i] *= weights[i];
        for (int i = 0; i < k; ++i) row[i] /= s;
    }
    if (!options.conditional_only) marginal_pass(run, *out);

    if (check_output(*out, k, state) == Check::valid) return deviance;
    if (run.method != AceMethod::eigen) return kInf;
    AceRunOptions rerun = options;
    rerun.force_stable = true;
    return ace_engine_run(in, par, n_par, out, rerun, state);
}

}  // namespace tarnwick::ace
