// Mk building blocks over the linear-algebra library (LAPACK eigen
// decomposition, complex inverse, Pade matrix exponential). Index
// convention: 0-based states and column-major matrices; only the rate
// pattern's values are 1-based parameter positions.
#include "core/arma.h"

#include "core/mk.h"

#include "core/probability.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarnwick {

namespace {

// Marks the whole matrix as failed, so callers can test any entry.
void fill_nan(MkMatrix& P) {
    std::fill(P.a.begin(), P.a.end(), std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

void mk_require_states(const MkIndexView& rate_index) {
    if (rate_index.nrow != rate_index.ncol) throw std::runtime_error("rate_index must be square.");
    if (rate_index.nrow < 2)
        throw std::runtime_error("rate_index must describe a model with at least two states.");
}

// For example, take k = 2 with pattern entries (0,1) = 1 and (1,0) = 2, and par = {0.3, 0.5}. Then
// Q(0,1) = 0.3 and Q(1,0) = 0.5, and the diagonal becomes -0.3 and -0.5.
MkMatrix mk_rate_matrix(const MkIndexView& rate_index, const double* par, std::size_t n_par) {
    if (rate_index.nrow != rate_index.ncol) throw std::runtime_error("rate_index must be square.");
    const int k = rate_index.nrow;
    MkMatrix Q(k);
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            if (i == j) continue;
            const int x = rate_index(i, j);
            if (x <= 0) continue;  // NA is INT_MIN
            if (static_cast<std::size_t>(x) > n_par)
                throw std::runtime_error("rate_index refers to a missing parameter.");
            Q(i, j) = par[x - 1];
        }
    }
    // The row sums include the still-zero diagonal, so the diagonal equals the negated sum of the
    // off-diagonal entries.
    for (int i = 0; i < k; ++i) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += Q(i, j);
        Q(i, i) = -s;
    }
    return Q;
}

bool mk_is_er_pattern(const MkIndexView& rate_index) {
    const int k = rate_index.nrow;
    if (k <= 1 || rate_index.ncol != k) return false;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i)
            if (rate_index(i, j) != (i == j ? 0 : 1)) return false;
    return true;
}

bool mk_eigen_decompose(const MkMatrix& Q, MkEigen& out) {
    const int k = Q.k;
    // The Armadillo matrix uses Q's storage directly, with copy_aux_mem false and strict true. The
    // const_cast only lets the constructor take the pointer; q itself is const.
    const arma::mat q(const_cast<double*>(Q.a.data()), k, k, false, true);
    arma::cx_vec values;
    arma::cx_mat vectors;
    arma::cx_mat inverse;
    try {
        if (!arma::eig_gen(values, vectors, q)) return false;
        if (!values.is_finite() || !vectors.is_finite()) return false;
        if (!arma::inv(inverse, vectors)) return false;
    } catch (const std::exception&) {
        return false;  // a singular eigenvector matrix
    }
    if (!inverse.is_finite()) return false;
    // out is written only after every check passes. On failure it keeps its previous contents.
    out.k = k;
    out.values.assign(values.begin(), values.end());
    out.vectors.assign(vectors.begin(), vectors.end());
    out.inverse.assign(inverse.begin(), inverse.end());
    return true;
}

void mk_eigen_transition(const MkEigen& eigen, double t, MkMatrix& P) {
    const int k = eigen.k;
    P = MkMatrix(k);
    // w holds V scaled column by column by exp(t lambda_l), so P = Re(w V^-1) takes one complex
    // product of k^3 terms.
    std::vector<cplx> w(static_cast<std::size_t>(k) * k);
    for (int l = 0; l < k; ++l) {
        const cplx e = std::exp(cplx(t, 0.0) * eigen.values[l]);
        for (int i = 0; i < k; ++i) w[i + static_cast<std::size_t>(l) * k] = eigen.vectors[i + static_cast<std::size_t>(l) * k] * e;
    }
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            cplx s = 0.0;
            for (int l = 0; l < k; ++l)
                s += w[i + static_cast<std::size_t>(l) * k] * eigen.inverse[l + static_cast<std::size_t>(j) * k];
            P(i, j) = s.real();
        }
    }
}

void mk_er_transition(int k, double q, double t, MkMatrix& P) {
    const MkErPair e = mk_er_pair(k, q, t);
    P = MkMatrix(k, e.f);
    for (int i = 0; i < k; ++i) P(i, i) = e.f + e.d;
}

bool mk_pade_transition(const MkMatrix& Q, double t, MkMatrix& P) {
    const int k = Q.k;
    // P is filled with NaN first, so a failed or throwing expmat leaves it all NaN.
    P = MkMatrix(k, std::numeric_limits<double>::quiet_NaN());
    const arma::mat q(const_cast<double*>(Q.a.data()), k, k, false, true);
    arma::mat e;
    bool ok = false;
    try {
        ok = arma::expmat(e, arma::mat(q * t));
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) std::copy(e.begin(), e.end(), P.a.begin());
    return ok;
}

void mk_stable_transition(const MkMatrix& Q, double t, MkMatrix& P) {
    const int k = Q.k;
    // If the Pade step failed, P is already all NaN.
    if (!mk_pade_transition(Q, t, P)) return;
    if (!mk_transition_is_valid(P, mk_stable_tolerance)) {
        fill_nan(P);
        return;
    }
    // On an empty matrix, minmax_element returns end iterators, which must not be dereferenced.
    if (k == 0) return;
    const double tol = probability_tolerance(k);
    const auto [lo, hi] = std::minmax_element(P.a.begin(), P.a.end());
    if (*lo < -tol || *hi > 1.0 + tol) {
        fill_nan(P);
        return;
    }
    std::vector<double> row(k);
    // Only rows with an entry outside [0, 1] are repaired. For example, the row (-2e-12, 1 +
    // 2e-12) clamps to (0, 1), whose sum is 1, so it stays (0, 1).
    for (int i = 0; i < k; ++i) {
        bool outside = false;
        for (int j = 0; j < k; ++j) outside = outside || P(i, j) < 0.0 || P(i, j) > 1.0;
        if (!outside) continue;
        for (int j = 0; j < k; ++j) row[j] = std::min(1.0, std::max(0.0, P(i, j)));
        const double s = mk_pair_sum(row.data(), k);
        for (int j = 0; j < k; ++j) P(i, j) = row[j] / s;
    }
}

void mk_stationary(const MkMatrix& Q, std::vector<double>& pi) {
    const int k = Q.k;
    const arma::mat q(const_cast<double*>(Q.a.data()), k, k, false, true);
    // The system stacks Q transposed over a row of ones: k + 1 equations in k unknowns, with the
    // right-hand side all zero except the final 1. This imposes pi Q = 0 and sum(pi) = 1 together.
    arma::mat A(k + 1, k);
    A.rows(0, k - 1) = q.t();
    A.row(k).ones();
    arma::vec rhs(k + 1, arma::fill::zeros);
    rhs[k] = 1.0;
    arma::vec x;
    // pi starts uniform and stays so if the solve fails or throws, or if the cleared solution has
    // a sum that is not positive and finite.
    pi.assign(k, 1.0 / k);
    try {
        if (!arma::solve(x, A, rhs, arma::solve_opts::no_approx)) return;
    } catch (const std::exception&) {
        return;
    }
    double s = 0.0;
    for (int i = 0; i < k; ++i) s += (x[i] = std::max(0.0, x[i]));
    if (!(s > 0.0 && std::isfinite(s))) return;
    for (int i = 0; i < k; ++i) pi[i] = x[i] / s;
}

// Any non-finite entry or entry below -tol fails at once. worst tracks the largest row-sum
// deviation. A 0 x 0 matrix passes.
bool mk_transition_is_valid(const MkMatrix& P, double tol) {
    const int k = P.k;
    double worst = 0.0;
    for (int i = 0; i < k; ++i) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) {
            const double x = P(i, j);
            if (!std::isfinite(x) || x < -tol) return false;
            s += x;
        }
        worst = std::max(worst, std::fabs(s - 1.0));
    }
    return worst <= tol;
}

}  // namespace tarnwick
