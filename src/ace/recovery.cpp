// The recovery ladder of the Mk engine: the eigen path while the
// eigenvectors are well conditioned, else the closed equal-rates form or a
// matrix exponential per edge (the stable path); and the check of the
// ancestral rows, which clamps rows that are off by rounding and sends the
// others to a stable rerun.
#include "ace/run.h"

#include "core/probability.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace tarnwick::ace {

namespace {

// 2^26: the largest condition estimate of the eigenvectors that is trusted,
// and its reciprocal for the stiffness test.
constexpr double kConditionLimit = 67108864.0;
constexpr double kStiffness = 1.0 / 67108864.0;

AceMethod fallback(Run& run, const double* par, std::size_t n_par) {
    if (n_par == 1 && std::isfinite(par[0]) && par[0] >= 0.0 && mk_is_er_pattern(run.in.rate_index)) {
        run.q = par[0];
        ++run.st.er_recoveries;
        return AceMethod::equal_rates;
    }
    ++run.st.stable_recoveries;
    return AceMethod::stable;
}

bool stiff(const MkMatrix& Q) {
    double largest = 0.0, smallest = kInf;
    for (int i = 0; i < Q.k; ++i) {
        const double exit = -Q(i, i);
        largest = std::max(largest, exit);
        if (Q(i, i) < 0.0) smallest = std::min(smallest, exit);
    }
    return smallest < largest * kStiffness;
}

double frobenius(const std::vector<cplx>& a) {
    double s = 0.0;
    for (const cplx& z : a) s += std::norm(z);
    return std::sqrt(s);
}

}  // namespace

AceMethod choose_method(Run& run, const double* par, std::size_t n_par, const AceRunOptions& opt) {
    AceEngineState& st = run.st;
    if (opt.force_stable || (opt.stiffness_check && stiff(run.Q))) {
        ++st.stable_recoveries;
        return AceMethod::stable;
    }
    if (!mk_eigen_decompose(run.Q, st.eigen)) return fallback(run, par, n_par);
    const double kappa = frobenius(st.eigen.vectors) * frobenius(st.eigen.inverse);
    if (!(kappa <= kConditionLimit)) return fallback(run, par, n_par);
    return AceMethod::eigen;
}
// Only under round-to-nearest: the real form of the messages in pruning.cpp
// rests on signed zeros vanishing from sums that start at +0.
bool real_decomposition(AceEngineState& st) {
    if (std::fegetround() != FE_TONEAREST) return false;
    const MkEigen& eg = st.eigen;
    auto real = [](const std::vector<cplx>& a) {
        return std::all_of(a.begin(), a.end(), [](const cplx& z) { return z.imag() == 0.0; });
    };
    if (!real(eg.values) || !real(eg.vectors) || !real(eg.inverse)) return false;
    st.vectors_re.resize(eg.vectors.size());
    st.inverse_re.resize(eg.inverse.size());
    for (std::size_t i = 0; i < eg.vectors.size(); ++i) st.vectors_re[i] = eg.vectors[i].real();
    for (std::size_t i = 0; i < eg.inverse.size(); ++i) st.inverse_re[i] = eg.inverse[i].real();
    return true;
}
Check check_output(std::vector<double>& out, int k, AceEngineState& st) {
    const double tol = probability_tolerance(k);
    const std::size_t rows = k > 0 ? out.size() / k : 0;
    std::vector<double> clamped(k);
    for (std::size_t r = 0; r < rows; ++r) {
        double* x = &out[r * k];
        double s = 0.0;
        bool outside = false;
        for (int j = 0; j < k; ++j) {
            if (!std::isfinite(x[j]) || x[j] < -tol || x[j] > 1.0 + tol) return Check::invalid;
            outside = outside || x[j] < 0.0 || x[j] > 1.0;
            s += x[j];
        }
        if (std::fabs(s - 1.0) > tol) return Check::invalid;
        if (!outside) continue;
        for (int j = 0; j < k; ++j) clamped[j] = std::min(1.0, std::max(0.0, x[j]));
        const double cs = mk_pair_sum(clamped.data(), k);
        for (int j = 0; j < k; ++j) x[j] = clamped[j] / cs;
        ++st.probability_recoveries;
    }
    return Check::valid;
}

}  // namespace tarnwick::ace
