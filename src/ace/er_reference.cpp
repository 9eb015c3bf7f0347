// Equal-rates reference fit: validation, the closed-form deviance and the
// log-grid search with Brent refinement. Node numbers are 1-based (R's);
// rows of L and edge rows are 0-based.
#include "ace/er_reference.h"
#include "core/fail.h"

#include "core/brent.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::ace {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLn2 = 0.6931471805599453;
// ln(2^-52): at the lower end of the grid the largest k q t is 2^-52.
constexpr double kLogEpsilon = -36.04365338911715;
// ln(52 ln 2): at the upper end exp(-k q t) = 2^-52 on the shortest edge.
constexpr double kLogMixed = 3.584730797999763;
constexpr double kLogSmallestNormal = -708.3964185322641;
constexpr double kLogLargestMinusOne = 708.782712893384;


}  // namespace

void ace_er_validate(const AceFitWorkspace& ws, bool pattern) {
    const long long n = static_cast<long long>(ws.tip_state.size());
    const int k = ws.rate_nrow;
    if (!(n > 1 && k > 1 && ws.rate_ncol == k && ws.edge_ncol == 2 &&
          static_cast<long long>(ws.edge_nrow) == 2 * n - 2 &&
          static_cast<long long>(ws.edge_length.size()) == 2 * n - 2))
        fail("invalid prepared ER tree");
    const AceInputs in = ws.inputs();
    if (pattern && !mk_is_er_pattern(in.rate_index)) fail("ER reference fitting requires one common off-diagonal rate");
    for (int s : ws.tip_state)
        if (s != mk_na_integer && (s < 1 || s > k)) fail("tip_state values must be 1-based state indices");
    bool positive = false;
    for (long long r = 0; r < 2 * n - 2; ++r) {
        const double t = ws.edge_length[r];
        // A zero length is exact in the closed form (P(0) = I at any rate,
        // the infinite one included), so only the grid needs a positive one.
        if (!(std::isfinite(t) && t >= 0.0)) fail("ER reference fitting requires finite branch lengths of at least 0");
        positive = positive || t > 0.0;
        const long long parent = in.edge(static_cast<int>(r), 0), child = in.edge(static_cast<int>(r), 1);
        const bool second = (r % 2) == 1;
        if (!(parent > n && parent <= 2 * n - 1 && child >= 1 && child <= 2 * n - 1) ||
            (second && parent != in.edge(static_cast<int>(r - 1), 0)))
            fail("invalid prepared ER edges");
    }
    if (!positive) fail("ER reference fitting requires a positive branch length");
}

namespace {

// One evaluation of the equal-rates pruning pass. K > 0 fixes the state
// count at compile time (same order of operations as K = 0, which reads
// `k`). Shared lengths keep their (d, f) pair in the first two entries of
// their shared column, computed once per evaluation.
template <int K>
double er_prune(AceFitWorkspace& ws, double x, int k) {
    if constexpr (K > 0) k = K;
    AceEngineState& st = ws.state;
    const std::size_t rows = static_cast<std::size_t>(ws.edge_nrow);
    const int* parent = ws.edge.data();
    const int* child = parent + rows;
    const double* length = ws.edge_length.data();
    const std::int32_t* id = ws.length_id.empty() ? nullptr : ws.length_id.data();
    cplx* shared = ws.shared.data();
    const std::size_t stride = static_cast<std::size_t>(ws.k);
    double* L = st.L.data();
    // Messages in registers when k is fixed, else in the engine's vectors.
    double m[2][K > 0 ? K : 1];
    double* msg[2] = {K > 0 ? m[0] : st.work.m1.data(), K > 0 ? m[1] : st.work.m2.data()};
    double* prod = K > 0 ? m[0] : st.work.prod.data();
    double logsum = 0.0;
    for (std::size_t r = 0; r < rows; r += 2) {
#pragma GCC unroll 2
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t e = r + c;
            MkErPair pair;
            if (id != nullptr && id[e] >= 0) {
                const std::size_t col = static_cast<std::size_t>(id[e]);
                cplx* f = shared + col * stride;
                if (!ws.shared_done[col]) {
                    const MkErPair p = mk_er_pair(k, x, length[e]);
                    f[0] = cplx(p.d, 0.0);
                    f[1] = cplx(p.f, 0.0);
                    ws.shared_done[col] = true;
                }
                pair = {f[0].real(), f[1].real()};
            } else {
                pair = mk_er_pair(k, x, length[e]);
            }
            const double* v = L + static_cast<std::size_t>(child[e] - 1) * k;
            double sum = 0.0;
#pragma GCC unroll 8
            for (int i = 0; i < k; ++i) sum += v[i];
            double* out = msg[c];
#pragma GCC unroll 8
            for (int i = 0; i < k; ++i) out[i] = v[i] * pair.d + sum * pair.f;
        }
        // prod may share storage with the first message: each entry is read
        // before it is written.
#pragma GCC unroll 8
        for (int i = 0; i < k; ++i) prod[i] = msg[0][i] * msg[1][i];
        const double s = mk_pair_sum(prod, k);
        if (!(s > 0.0 && std::isfinite(s))) return kInf;
        double* row = L + static_cast<std::size_t>(parent[r] - 1) * k;
#pragma GCC unroll 8
        for (int i = 0; i < k; ++i) row[i] = prod[i] / s;
        logsum += std::log(s);
    }
    return -2.0 * logsum;
}

}  // namespace

double ace_er_deviance(AceFitWorkspace& ws, double x) {
    if (std::isnan(x) || x < 0.0) return kInf;
    const int k = ws.rate_nrow;
    ace_build_tip_rows(ws.inputs(), k, ws.state);
    std::fill(ws.shared_done.begin(), ws.shared_done.end(), false);
    // The engine's working vectors stay sized as the engine leaves them.
    for (auto* v : {&ws.state.work.m1, &ws.state.work.m2, &ws.state.work.prod})
        if (v->size() != static_cast<std::size_t>(k)) v->assign(k, 0.0);
    // Fixed state counts 2-5 (bench/ace.R, loaded machine: a few per cent off the equal-rates fit at 10,000 tips).
    switch (k) {
    case 2: return er_prune<2>(ws, x, k);
    case 3: return er_prune<3>(ws, x, k);
    case 4: return er_prune<4>(ws, x, k);
    case 5: return er_prune<5>(ws, x, k);
    default: return er_prune<0>(ws, x, k);
    }
}

AceErFit ace_er_reference(AceFitWorkspace& ws, Interrupt& interrupt, bool pattern) {
    ace_er_validate(ws, pattern);
    const int k = ws.rate_nrow;
    const double tmax = *std::max_element(ws.edge_length.begin(), ws.edge_length.end());
    double tmin = tmax;
    for (const double t : ws.edge_length)
        if (t > 0.0) tmin = std::min(tmin, t);
    const double lo = std::max(kLogEpsilon - std::log(static_cast<double>(k)) - std::log(tmax), kLogSmallestNormal);
    const double hi = std::min(kLogMixed - std::log(static_cast<double>(k)) - std::log(tmin), kLogLargestMinusOne);
    const double w = hi - lo;
    const int N = std::max(2, static_cast<int>(std::ceil(w / kLn2)));
    std::vector<double> grid(N + 1), dev(N + 1);
    for (int i = 0; i <= N; ++i) grid[i] = (i * w) / N + lo;

    int evaluations = 1;
    const double d0 = ace_er_deviance(ws, 0.0);
    auto evaluate = [&](double rate) {
        ++evaluations;
        if (evaluations % 32 == 0) interrupt.check();
        return ace_er_deviance(ws, rate);
    };
    const double dinf = evaluate(kInf);
    double best_rate = d0 <= dinf ? 0.0 : kInf;
    double best = std::min(dinf, d0);
    const double margin = (std::fabs(dinf) + 1.0) * 1e-10;
    auto consider = [&](double deviance, double rate) {
        if (deviance < best - margin) {
            best = deviance;
            best_rate = rate;
        }
    };
    for (int i = 0; i <= N; ++i) {
        dev[i] = evaluate(std::exp(grid[i]));
        consider(dev[i], std::exp(grid[i]));
    }
    const std::function<double(double)> on_log_scale = [&](double x) { return evaluate(std::exp(x)); };
    for (int j = 1; j < N; ++j) {
        const bool local = dev[j] <= dev[j - 1] && dev[j] <= dev[j + 1];
        const bool strict = dev[j] < dev[j - 1] - margin || dev[j] < dev[j + 1] - margin;
        if (!(local && strict)) continue;
        const double x = brent_minimize(grid[j - 1], grid[j + 1], 1e-8, on_log_scale);
        consider(evaluate(std::exp(x)), std::exp(x));
    }

    AceErFit fit;
    fit.rate = best_rate;
    fit.deviance = best;
    fit.endpoint = best_rate == 0.0 ? "zero" : (std::isinf(best_rate) ? "independent" : "interior");
    fit.independence_deviance = dinf;
    fit.evaluations = evaluations;
    fit.grid_points = N + 1;
    return fit;
}

double ace_rate_scale(AceFitWorkspace& ws, Interrupt& interrupt) {
    const std::vector<double>& len = ws.edge_length;
    // As R sums: in extended precision, in edge order.
    long double total = 0.0L;
    double shortest = kInf;
    for (double t : len) {
        total += t;
        if (t > 0.0) shortest = std::min(shortest, t);
    }
    if (!std::isfinite(shortest)) return 0.1;
    const double rate = ace_er_reference(ws, interrupt, false).rate;
    if (std::isfinite(rate) && rate > 0.0) return rate;
    return rate == 0.0 ? 1.0 / static_cast<double>(total) : 1.0 / shortest;
}

}  // namespace tarnwick::ace
