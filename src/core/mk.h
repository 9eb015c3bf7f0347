// Building blocks of the continuous-time Markov model on k discrete states
// (Mk): the generator built from an integer rate pattern, the equal-rates
// pattern test, the eigen-decomposition of the generator and the three ways
// of turning it into transition probabilities P(t) = exp(Q t):
//   - eigen:  Re(V diag(exp(t lambda)) V^-1) from one complex decomposition;
//   - equal rates: the closed form d = exp(-k q t), f = (1 - d) / k;
//   - stable: a Pade matrix exponential, checked and repaired.
//
// This header needs neither R nor the linear-algebra library, so any kernel
// (the pruning engine, the verified-bounds workspace) can use it. Matrices
// are dense, square and column-major: entry (i, j) sits at a[i + j * k].
// State numbers in rate patterns are 1-based parameter positions as R
// writes them; every index here is 0-based.
#ifndef TARNWICK_CORE_MK_H
#define TARNWICK_CORE_MK_H

#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace tarnwick {

using cplx = std::complex<double>;

// R's integer NA.
constexpr int mk_na_integer = INT_MIN;


// Read-only column-major view of an R integer matrix (NA is INT_MIN).
struct MkIndexView {
    const int* data = nullptr;
    int nrow = 0;
    int ncol = 0;
    int operator()(int i, int j) const {
        return data[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * nrow];
    }
};

// Dense real k x k matrix, column-major.
struct MkMatrix {
    int k = 0;
    std::vector<double> a;
    MkMatrix() = default;
    explicit MkMatrix(int k_, double fill = 0.0)
        : k(k_), a(static_cast<std::size_t>(k_) * k_, fill) {}
    double& operator()(int i, int j) { return a[i + static_cast<std::size_t>(j) * k]; }
    double operator()(int i, int j) const { return a[i + static_cast<std::size_t>(j) * k]; }
};

// Complex eigen-decomposition Q = V diag(lambda) V^-1; V and V^-1 are
// column-major k x k.
struct MkEigen {
    int k = 0;
    std::vector<cplx> values;
    std::vector<cplx> vectors;
    std::vector<cplx> inverse;
};

// Closed-form equal-rates transition: P(i, i) = f + d, P(i, j) = f.
struct MkErPair {
    double d;
    double f;
};

// Sum of a short vector in two partial sums, over the even and the odd
// positions, added at the end.
inline double mk_pair_sum(const double* u, int k) {
    double even = 0.0, odd = 0.0;
    int i = 0;
    for (; i + 1 < k; i += 2) {
        even += u[i];
        odd += u[i + 1];
    }
    if (i < k) even += u[i];
    return odd + even;
}

// Throws "rate_index must be square." or "rate_index must describe a model
// with at least two states." unless the pattern is k x k with k >= 2.
void mk_require_states(const MkIndexView& rate_index);

// Generator Q from a k x k rate pattern: off-diagonal (i, j) with a positive
// index x takes par[x - 1]; zero, negative and NA entries are impossible
// transitions; the diagonal makes every row sum to zero. Throws
// "rate_index refers to a missing parameter." for x beyond `n_par`, and
// "rate_index must be square." for a non-square pattern.
MkMatrix mk_rate_matrix(const MkIndexView& rate_index, const double* par, std::size_t n_par);

// True when the pattern is exactly 1 off the diagonal and 0 on it (k > 1).
bool mk_is_er_pattern(const MkIndexView& rate_index);

// General eigen-decomposition (no balancing) and the complex inverse of the
// eigenvectors. False when the decomposition fails, produces non-finite
// values, or the eigenvector matrix is singular.
bool mk_eigen_decompose(const MkMatrix& Q, MkEigen& out);

// exp(t lambda), with the product formed as (t + 0i) * lambda; a real
// argument within [-700, 700] takes the real exponential.
inline cplx mk_exp_factor(double t, cplx lambda) {
    const cplx z = cplx(t, 0.0) * lambda;
    if (z.imag() == 0.0 && z.real() >= -700.0 && z.real() <= 700.0)
        return cplx(std::exp(z.real()), z.imag());
    return std::exp(z);
}

// Re(V diag(exp((t + 0i) lambda)) V^-1), always through the complex
// exponential.
void mk_eigen_transition(const MkEigen& eigen, double t, MkMatrix& P);

// The pair (d, f) of the equal-rates transition for k states at rate q over
// time t; (1, -0) when t = 0 whatever q.
inline MkErPair mk_er_pair(int k, double q, double t) {
    const double x = (t == 0.0) ? 0.0 : -(q * k) * t;
    return {std::exp(x), -std::expm1(x) / k};
}
void mk_er_transition(int k, double q, double t, MkMatrix& P);

// The equal-rates transition applied to a vector without forming P:
// msg_i = v_i d + (sum of v, left to right) f.
inline void mk_er_apply(const double* v, int k, const MkErPair& p, double* msg) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s += v[i];
    for (int i = 0; i < k; ++i) msg[i] = v[i] * p.d + s * p.f;
}

// exp(Q t) by the linear-algebra library's Pade approximant with scaling
// and squaring, as computed; false, with P all NaN, when the library reports
// failure.
bool mk_pade_transition(const MkMatrix& Q, double t, MkMatrix& P);

// Row-sum tolerance of the stable path below. Callers that use the Pade
// result unrepaired (the common Mk simulator of the verified bounds) accept
// their own, looser tolerance: a single value would change one of the two.
constexpr double mk_stable_tolerance = 1e-10;

// The Pade result, checked and repaired. Entries outside [-tol, 1 + tol] or
// a failed validity test at mk_stable_tolerance make the whole matrix NaN;
// rows with entries just outside [0, 1] are clamped and renormalised.
void mk_stable_transition(const MkMatrix& Q, double t, MkMatrix& P);

// Stationary distribution pi of Q (pi Q = 0, entries summing to 1), by least
// squares so that a reducible Q still gets one; rounding below 0 is cleared.
void mk_stationary(const MkMatrix& Q, std::vector<double>& pi);

// Finite entries, none below -tol, and every row sum within tol of 1.
bool mk_transition_is_valid(const MkMatrix& P, double tol);

}  // namespace tarnwick

#endif
