// Deviance gradient of the Mk model by an upward and a downward pass (see
// gradient.h). Node numbers are R's, 1-based (row x - 1 of the node
// arrays); edge rows, states and matrix entries are 0-based, matrices
// column-major.
#include "ace/gradient.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace tarnwick::ace {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The condition limit of the engine's eigen path.
constexpr double kConditionLimit = 67108864.0;

double frobenius(const std::vector<cplx>& a) {
    double s = 0.0;
    for (const cplx& z : a) s += std::norm(z);
    return std::sqrt(s);
}

// Real part of a value of either scalar type of the passes.
inline double real_part(double x) { return x; }
inline double real_part(const cplx& z) { return z.real(); }

// Products in the passes: for complex values the textbook formula, which
// gives the operator's finite results without its check for infinite
// parts (every factor here is finite).
inline double mul(double a, double b) { return a * b; }
inline cplx mul(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// e^{l t} in the scalar type of the passes.
inline double exp_factor(double t, double l) {
    const double x = t * l;
    return std::exp(x);
}
inline cplx exp_factor(double t, const cplx& l) { return mk_exp_factor(t, l); }

// Divided differences F_ij(t) = (e^{l_i t} - e^{l_j t}) / (l_i - l_j) of one
// edge, from the factors e^{l t} and the reciprocal differences of the
// eigenvalues (computed once per evaluation); close pairs take the limit
// t e^{l t} at their mean, the diagonal t e^{l_i t} from the edge's own
// factor.
template <typename T>
struct Divided {
    int k = 0;
    std::vector<T> inv;         // 1 / (l_i - l_j), 0 where close
    std::vector<double> gap;    // |l_i - l_j|
    const T* lambda = nullptr;

    void prepare(const T* l, int k_) {
        k = k_;
        lambda = l;
        const std::size_t K = static_cast<std::size_t>(k);
        inv.assign(K * K, T(0.0));
        gap.assign(K * K, 0.0);
        for (int j = 0; j < k; ++j)
            for (int i = 0; i < k; ++i) {
                const T d = l[i] - l[j];
                gap[i + j * K] = std::abs(d);
                if (i != j && d != T(0.0)) inv[i + j * K] = T(1.0) / d;
            }
    }
    T operator()(int i, int j, const T* f, double t) const {
        const std::size_t c = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * k;
        if (i == j) return t * f[i];
        if (gap[c] * t < 1e-5) return t * exp_factor(t, T(0.5) * (lambda[i] + lambda[j]));
        return mul(f[i] - f[j], inv[c]);
    }
};
// Scales v to sum 1; false when the sum is not positive and finite.
bool normalise(double* v, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s += v[i];
    if (!(s > 0.0 && std::isfinite(s))) return false;
    for (int i = 0; i < k; ++i) v[i] /= s;
    return true;
}

// Working vectors of scalar type T from the scratch.
inline std::vector<double>& proj_of(AceGradientScratch& s, double) { return s.proj_r; }
inline std::vector<cplx>& proj_of(AceGradientScratch& s, const cplx&) { return s.proj_c; }
inline std::vector<double>& ex_of(AceGradientScratch& s, double) { return s.ex_r; }
inline std::vector<cplx>& ex_of(AceGradientScratch& s, const cplx&) { return s.ex_c; }

// Most fits have two to four states: with the count fixed at compile time
// (KS > 0) the k x k products unroll into registers, in the same order of
// operations as the general loops (KS = 0, which read `k_`).
constexpr int kMaxFixed = 4;

// The upward and downward passes in the scalar type T of the decomposition
// (double when every eigenvalue and eigenvector is real, as for every
// reversible model, else complex), and the gradient they give.
template <typename T, int KS>
double passes(const AceInputs& in, long long n, const T* V, const T* Vi, const T* lambda,
              const double* root_weights, std::size_t n_par, std::vector<double>& gradient,
              AceGradientScratch& scratch) {
    const int k = KS > 0 ? KS : in.rate_index.nrow;
    const std::size_t K = static_cast<std::size_t>(k);
    const std::size_t E = static_cast<std::size_t>(in.edge.nrow);
    const std::size_t nodes = static_cast<std::size_t>(2 * n - 1);
    const int* parent = in.edge.data;
    const int* child = in.edge.data + E;

    // Upward pass: conditional rows L, and per edge the message P w, the
    // projection V^-1 w and the factors e^{lambda t}.
    std::vector<double>& L = scratch.L;
    std::vector<double>& msg = scratch.msg;
    std::vector<T>& proj = proj_of(scratch, T());
    std::vector<T>& ex = ex_of(scratch, T());
    L.assign(nodes * K, 0.0);
    msg.resize(E * K);
    proj.resize(E * K);
    ex.resize(E * K);
    T y[KS > 0 ? KS : kMaxFixed];
    std::vector<T> y_dyn(KS > 0 ? 0 : K);
    T* yv = KS > 0 ? y : y_dyn.data();
    for (long long i = 0; i < n; ++i) {
        const int s = in.tip_state[i];
        double* row = &L[static_cast<std::size_t>(i) * K];
        if (s == mk_na_integer) {
            for (int j = 0; j < k; ++j) row[j] = 1.0;
        } else if (s >= 1 && s <= k) {
            row[s - 1] = 1.0;
        } else {
            throw std::runtime_error("tip_state values must be 1-based state indices.");
        }
    }
    double logsum = 0.0;
    for (std::size_t r = 0; r < E; r += 2) {
        for (std::size_t e = r; e < r + 2; ++e) {
            const double t = in.edge_length[e];
            const double* w = &L[static_cast<std::size_t>(child[e] - 1) * K];
            T* b = &proj[e * K];
            T* f = &ex[e * K];
            for (int i = 0; i < k; ++i) {
                T s = 0.0;
                for (int j = 0; j < k; ++j) s += Vi[i + j * K] * w[j];
                b[i] = s;
                f[i] = exp_factor(t, lambda[i]);
                yv[i] = mul(f[i], s);
            }
            double* m = &msg[e * K];
            for (int i = 0; i < k; ++i) {
                double s = 0.0;
                for (int j = 0; j < k; ++j) s += real_part(mul(V[i + j * K], yv[j]));
                m[i] = s;
            }
        }
        double* row = &L[static_cast<std::size_t>(parent[r] - 1) * K];
        double s = 0.0;
        for (int i = 0; i < k; ++i) {
            row[i] = msg[r * K + i] * msg[(r + 1) * K + i];
            s += row[i];
        }
        if (!(s > 0.0 && std::isfinite(s))) return kNaN;
        for (int i = 0; i < k; ++i) row[i] /= s;
        logsum += std::log(s);
    }
    const std::size_t root = static_cast<std::size_t>(parent[E - 1] - 1);
    double root_sum = 0.0;
    for (int i = 0; i < k; ++i) root_sum += root_weights[i] * L[root * K + i];
    if (!(root_sum > 0.0 && std::isfinite(root_sum))) return kNaN;

    // Downward pass: outside vectors O, and the edge sums S_ij of
    // a_i b_j F_ij / (u' P w), a = V' u, b = V^-1 w.
    std::vector<double>& O = scratch.O;
    O.assign(nodes * K, 0.0);
    double u_fix[KS > 0 ? KS : 1];
    T a_fix[KS > 0 ? KS : 1];
    std::vector<double> u_dyn(KS > 0 ? 0 : K);
    std::vector<T> a_dyn(KS > 0 ? 0 : K);
    double* u = KS > 0 ? u_fix : u_dyn.data();
    T* a = KS > 0 ? a_fix : a_dyn.data();
    std::vector<T> S(K * K, T(0.0));
    Divided<T> F;
    F.prepare(lambda, k);
    for (int i = 0; i < k; ++i) O[root * K + i] = root_weights[i];
    for (std::size_t r = E; r > 0;) {
        r -= 2;
        const double* op = &O[static_cast<std::size_t>(parent[r] - 1) * K];
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t e = r + c, sib = r + 1 - c;
            for (int i = 0; i < k; ++i) u[i] = op[i] * msg[sib * K + i];
            // Nothing outside the edge is possible: it adds nothing, and nor
            // does anything below it.
            if (!normalise(u, k)) continue;
            double den = 0.0;
            for (int i = 0; i < k; ++i) den += u[i] * msg[e * K + i];
            for (int i = 0; i < k; ++i) {
                T s = 0.0;
                for (int j = 0; j < k; ++j) s += V[j + i * K] * u[j];
                a[i] = s;
            }
            const double t = in.edge_length[e];
            const T* b = &proj[e * K];
            const T* f = &ex[e * K];
            if (den > 0.0 && std::isfinite(den) && t > 0.0) {
                const double scale = 1.0 / den;
                for (int j = 0; j < k; ++j) {
                    const T bj = b[j] * scale;
                    for (int i = 0; i < k; ++i) S[i + j * K] += mul(mul(a[i], bj), F(i, j, f, t));
                }
            }
            if (child[e] <= n) continue;
            double* oc = &O[static_cast<std::size_t>(child[e] - 1) * K];
            for (int j = 0; j < k; ++j) {
                T s = 0.0;
                for (int i = 0; i < k; ++i) s += mul(mul(Vi[i + j * K], f[i]), a[i]);
                oc[j] = real_part(s);
            }
            if (!normalise(oc, k)) for (int j = 0; j < k; ++j) oc[j] = 0.0;
        }
    }

    // d log L / dQ_ab = sum_ij S_ij (V^-1)_ia V_bj; a rate moves Q_ab and,
    // with the opposite sign, Q_aa.
    std::vector<T> T_(K * K, T(0.0));  // S V'
    for (int b = 0; b < k; ++b)
        for (int i = 0; i < k; ++i) {
            T s = 0.0;
            for (int j = 0; j < k; ++j) s += S[i + j * K] * V[b + j * K];
            T_[i + b * K] = s;
        }
    std::vector<double> G(K * K, 0.0);
    for (int b = 0; b < k; ++b)
        for (int a_ = 0; a_ < k; ++a_) {
            T s = 0.0;
            for (int i = 0; i < k; ++i) s += Vi[i + a_ * K] * T_[i + b * K];
            G[a_ + b * K] = real_part(s);
        }
    gradient.assign(n_par, 0.0);
    for (int b = 0; b < k; ++b)
        for (int a_ = 0; a_ < k; ++a_) {
            if (a_ == b) continue;
            const int x = in.rate_index(a_, b);
            if (x <= 0) continue;
            gradient[static_cast<std::size_t>(x - 1)] += -2.0 * (G[a_ + b * K] - G[a_ + a_ * K]);
        }
    return -2.0 * (logsum + std::log(root_sum));
}

template <typename T>
double passes_for(int k, const AceInputs& in, long long n, const T* V, const T* Vi, const T* lambda,
                  const double* root_weights, std::size_t n_par, std::vector<double>& gradient,
                  AceGradientScratch& scratch) {
    // Complex decompositions gain nothing from the fixed counts (measured
    // slower at four states), so they keep the general loops.
    if constexpr (!std::is_same_v<T, double>) k = 0;
    switch (k) {
    case 2: return passes<T, 2>(in, n, V, Vi, lambda, root_weights, n_par, gradient, scratch);
    case 3: return passes<T, 3>(in, n, V, Vi, lambda, root_weights, n_par, gradient, scratch);
    case 4: return passes<T, 4>(in, n, V, Vi, lambda, root_weights, n_par, gradient, scratch);
    default: return passes<T, 0>(in, n, V, Vi, lambda, root_weights, n_par, gradient, scratch);
    }
}

bool all_real(const std::vector<cplx>& a) {
    for (const cplx& z : a)
        if (z.imag() != 0.0) return false;
    return true;
}

std::vector<double> real_parts(const std::vector<cplx>& a) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i].real();
    return out;
}

}  // namespace

double ace_deviance_gradient(const AceInputs& in, const double* par, std::size_t n_par,
                             const double* root_weights, std::vector<double>& gradient,
                             AceGradientScratch* scratch) {
    gradient.clear();
    AceGradientScratch local;
    AceGradientScratch& work = scratch != nullptr ? *scratch : local;
    if (in.edge.ncol != 2 || in.edge.nrow % 2 != 0 || in.edge.nrow < 2)
        throw std::runtime_error("edge must be a postorder binary-tree edge matrix.");
    const long long n = static_cast<long long>(in.edge.nrow) / 2 + 1;
    if (static_cast<long long>(in.n_tip) != n) throw std::runtime_error("tip_state must have one value per tip.");
    if (static_cast<long long>(in.n_edge_length) != 2 * (n - 1))
        throw std::runtime_error("edge_length must have one value per edge.");
    mk_require_states(in.rate_index);
    const MkMatrix Q = mk_rate_matrix(in.rate_index, par, n_par);
    MkEigen eg;
    if (!mk_eigen_decompose(Q, eg)) return kNaN;
    if (!(frobenius(eg.vectors) * frobenius(eg.inverse) <= kConditionLimit)) return kNaN;

    const std::size_t E = static_cast<std::size_t>(in.edge.nrow);
    const int* parent = in.edge.data;
    const int* child = in.edge.data + E;
    for (std::size_t e = 0; e < E; ++e) {
        const long long p = parent[e], c = child[e];
        if (!(p > n && p <= 2 * n - 1 && c >= 1 && c <= 2 * n - 1) || (e % 2 == 1 && parent[e - 1] != p))
            throw std::runtime_error("edge contains node numbers outside the expected range.");
    }
    // Real arithmetic where the decomposition is real: the same values as
    // the complex passes (every imaginary part is an exact zero) at a
    // fraction of the cost.
    if (all_real(eg.values) && all_real(eg.vectors) && all_real(eg.inverse)) {
        const std::vector<double> V = real_parts(eg.vectors), Vi = real_parts(eg.inverse),
                                  lambda = real_parts(eg.values);
        return passes_for<double>(Q.k, in, n, V.data(), Vi.data(), lambda.data(), root_weights, n_par,
                                  gradient, work);
    }
    return passes_for<cplx>(Q.k, in, n, eg.vectors.data(), eg.inverse.data(), eg.values.data(),
                            root_weights, n_par, gradient, work);
}

}  // namespace tarnwick::ace
