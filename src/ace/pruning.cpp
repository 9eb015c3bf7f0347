// Pruning pass of the Mk engine (Felsenstein): messages P(t) v of every
// child on the run's path, pair by pair in postorder, each parent row
// rescaled by its sum s and the log-likelihood summed from the ln s; on the
// plan's threads when the tree is large. Node numbers are 1-based (R's);
// rows of L are 0-based.
#include "ace/run.h"

#include "core/threads.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::ace {

namespace {

// With real eigenvalues, V and V^-1, every imaginary part in the complex form
// of a message is a signed zero and every product with one is a signed zero;
// sums that start at +0 under round-to-nearest absorb those without a trace.
// So for finite factors the message Re(V (u * f)) is, bit for bit, the real
// product V_re (u_re * f_re), at a quarter of the multiplications. A factor
// that is not finite makes every entry of the real product non-finite; such
// messages are formed again the complex way.
// y = A x for a real k x k matrix A (column-major), row by row in registers.
template <int K>
inline void real_matvec_k(const double* A, const double* x, double* y, int k) {
    if constexpr (K > 0) k = K;
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) {
        double re = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < k; ++j) re += A[i + static_cast<std::size_t>(j) * k] * x[j];
        y[i] = re;
    }
}

inline double real_part(double x) { return x; }
inline double real_part(const cplx& z) { return z.real(); }

// msg = V_re (u_re * f_re); `w` holds k doubles.
template <int K, typename U>
inline void real_combine_k(const double* V, const U* u, const cplx* f, double* w, double* msg, int k) {
    if constexpr (K > 0) k = K;
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) w[i] = real_part(u[i]) * f[i].real();
    real_matvec_k<K>(V, w, msg, k);
}

// u = V^-1 v for a real vector v.
// Accumulates in registers: the outputs may alias nothing the compiler can
// prove, and a running sum kept in memory stalls on every store. K > 0 fixes
// the state count at compile time (loops unrolled, same order of operations);
// K = 0 reads it from `k`.
template <int K>
inline void project_k(const cplx* inv, const double* v, cplx* u, int k) {
    if constexpr (K > 0) k = K;
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) {
        double re = 0.0, im = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < k; ++j) {
            const cplx a = inv[i + static_cast<std::size_t>(j) * k];
            re += a.real() * v[j];
            im += a.imag() * v[j];
        }
        u[i] = cplx(re, im);
    }
}

void project(const MkEigen& eg, const double* v, cplx* u) {
    project_k<0>(eg.inverse.data(), v, u, eg.k);
}

// msg = Re(V (u * f)), real parts only.
template <int K>
inline void eigen_combine_k(const cplx* V, const cplx* u, const cplx* f, cplx* w, double* msg, int k) {
    if constexpr (K > 0) k = K;
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) w[i] = u[i] * f[i];
#pragma GCC unroll 8
    for (int j = 0; j < k; ++j) {
        double re = 0.0;
#pragma GCC unroll 8
        for (int i = 0; i < k; ++i) {
            const cplx a = V[j + static_cast<std::size_t>(i) * k];
            re += a.real() * w[i].real() - a.imag() * w[i].imag();
        }
        msg[j] = re;
    }
}

// Projection of a tip vector: column s - 1 for a known state s, column k
// for an unknown one; computed the first time a run needs it.
const cplx* tip_projection(Run& run, int state) {
    AceEngineState& st = run.st;
    const int k = run.k;
    const int col = (state == mk_na_integer) ? k : state - 1;
    cplx* u = &st.projection[static_cast<std::size_t>(col) * k];
    if (!st.projection_done[col]) {
        std::vector<double> v(k, 0.0);
        if (col == k)
            std::fill(v.begin(), v.end(), 1.0);
        else
            v[col] = 1.0;
        project(st.eigen, v.data(), u);
        st.projection_done[col] = true;
    }
    return u;
}

// Projection column of a tip state, computed at the start of the run.
inline const cplx* projection_column(const Run& run, int state) {
    const int col = (state == mk_na_integer) ? run.k : state - 1;
    return &run.st.projection[static_cast<std::size_t>(col) * run.k];
}

// Message P(t) v of child node `child` over edge row `e`, into `msg`, with
// the working vectors `wk`. With `Concurrent` the factor tables are only
// read and the projection columns must all be computed.
template <int K, bool Concurrent = false>
inline void child_message(Run& run, std::size_t e, int child, double* msg, AceMessageWork& wk) {
    AceEngineState& st = run.st;
    const int k = K > 0 ? K : run.k;
    const double t = run.in.edge_length[e];
    const double* v = &st.L[static_cast<std::size_t>(child - 1) * k];
    switch (run.method) {
    case AceMethod::eigen: {
        const MkEigen& eg = st.eigen;
        const bool tip = run.projection && child <= run.n;
        const cplx* f = nullptr;
        if (run.projection) {
            if (run.columns != nullptr) {
                for (int i = 0; i < k; ++i) wk.ce[i] = run.columns[i][e];
                f = wk.ce.data();
            } else if (st.tables != nullptr) {
                f = Concurrent ? st.tables->concurrent_factors(e) : st.tables->eigen_factors(e);
            }
            if (f == nullptr) {
                for (int i = 0; i < k; ++i) wk.ce[i] = mk_exp_factor(t, eg.values[i]);
                f = wk.ce.data();
            }
        } else {
            for (int i = 0; i < k; ++i) wk.ce[i] = std::exp(cplx(t, 0.0) * eg.values[i]);
            f = wk.ce.data();
        }
        const cplx* u_tip = tip ? projection_column(run, run.in.tip_state[child - 1]) : nullptr;
        if (st.real_eigen) {
            double* w = wk.wre.data();
            if (tip) {
                real_combine_k<K>(st.vectors_re.data(), u_tip, f, w, msg, k);
            } else {
                real_matvec_k<K>(st.inverse_re.data(), v, wk.ure.data(), k);
                real_combine_k<K>(st.vectors_re.data(), wk.ure.data(), f, w, msg, k);
            }
            double total = 0.0;
#pragma GCC unroll 8
            for (int i = 0; i < k; ++i) total += msg[i];
            if (std::isfinite(total)) break;
        }
        const cplx* u;
        if (tip) {
            u = u_tip;
        } else {
            project_k<K>(eg.inverse.data(), v, wk.cu.data(), k);
            u = wk.cu.data();
        }
        eigen_combine_k<K>(eg.vectors.data(), u, f, wk.cw.data(), msg, k);
        break;
    }
    case AceMethod::equal_rates: {
        MkErPair p;
        if (st.tables == nullptr || !st.tables->er_pair(e, k, run.q, p)) p = mk_er_pair(k, run.q, t);
        mk_er_apply(v, k, p, msg);
        break;
    }
    case AceMethod::stable: {
        MkMatrix P;
        mk_stable_transition(run.Q, t, P);
        for (int i = 0; i < k; ++i) {
            double s = 0.0;
            for (int j = 0; j < k; ++j) s += P(i, j) * v[j];
            msg[i] = s;
        }
        break;
    }
    }
}

// One pair of the pruning pass: the parent's row of L and ln s, or false
// when the rescaling sum s is not positive and finite.
template <int K, bool Concurrent>
inline bool prune_pair(Run& run, std::size_t r, long long p, long long c1, long long c2,
                       AceMessageWork& wk, double& log_s) {
    const int k = K > 0 ? K : run.k;
    double* m1 = wk.m1.data();
    double* m2 = wk.m2.data();
    double* prod = wk.prod.data();
    child_message<K, Concurrent>(run, r, static_cast<int>(c1), m1, wk);
    child_message<K, Concurrent>(run, r + 1, static_cast<int>(c2), m2, wk);
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) prod[i] = m1[i] * m2[i];
    const double s = mk_pair_sum(prod, k);
    if (!(std::isfinite(s) && s > 0.0)) return false;
    double* row = &run.st.L[static_cast<std::size_t>(p - 1) * k];
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) row[i] = prod[i] / s;
    log_s = std::log(s);
    return true;
}

// Pruning pass; returns the log-likelihood sum or NaN when a rescaling sum
// is not positive and finite.
template <int K>
double prune_k(Run& run) {
    const long long n = run.n;
    const MkIndexView& edge = run.in.edge;
    const std::size_t rows = static_cast<std::size_t>(edge.nrow);
    const int* parent = edge.data;
    const int* child = edge.data + rows;
    double logsum = 0.0;
    for (std::size_t r = 0; r < rows; r += 2) {
        const long long p = parent[r], c1 = child[r], c2 = child[r + 1];
        if (!(p > n && p <= 2 * n - 1 && c1 >= 1 && c1 <= 2 * n - 1 && c2 >= 1 && c2 <= 2 * n - 1))
            throw std::runtime_error("edge contains node numbers outside the expected range.");
        double log_s;
        if (!prune_pair<K, false>(run, r, p, c1, c2, run.st.work, log_s))
            return std::numeric_limits<double>::quiet_NaN();
        logsum += log_s;
    }
    return logsum;
}

// The same pass with the plan's threads: each thread prunes its own
// subtrees, the calling thread the pairs above them, and the ln s are summed
// in pair order afterwards, so the result is that of prune_k bit for bit.
// The plan guarantees well-formed node numbers, so nothing here throws.
template <int K>
double prune_threads_k(Run& run, AcePrunePlan& plan) {
    AceEngineState& st = run.st;
    const int k = run.k;
    st.tables->fill_for_threads();
    const std::size_t rows = static_cast<std::size_t>(run.in.edge.nrow);
    const int* parent = run.in.edge.data;
    const int* child = parent + rows;
    const int T = team_size(plan.threads(), static_cast<std::int64_t>(plan.pieces.size()));
    for (AceMessageWork& wk : plan.work) wk.size(k);
    std::fill(plan.failed.begin(), plan.failed.end(), 0);
    const int rounding = std::fegetround();
#pragma omp parallel num_threads(T)
    {
        const int j = thread_id();
        // Workers compute under the calling thread's rounding mode.
        const int own = std::fegetround();
        if (own != rounding) std::fesetround(rounding);
        const long long count = static_cast<long long>(plan.pieces.size());
#pragma omp for schedule(dynamic, 1) nowait
        for (long long q = 0; q < count; ++q) {
            if (plan.failed[j]) continue;
            for (const std::uint32_t pr : plan.pieces[static_cast<std::size_t>(q)]) {
                const std::size_t r = 2 * static_cast<std::size_t>(pr);
                if (!prune_pair<K, true>(run, r, parent[r], child[r], child[r + 1], plan.work[j], plan.logs[pr])) {
                    plan.failed[j] = 1;
                    break;
                }
            }
        }
        if (own != rounding) std::fesetround(own);
    }
    if (std::any_of(plan.failed.begin(), plan.failed.end(), [](unsigned char f) { return f != 0; }))
        return std::numeric_limits<double>::quiet_NaN();
    for (const std::uint32_t pr : plan.top) {
        const std::size_t r = 2 * static_cast<std::size_t>(pr);
        // Read-only factor access here too: a block filled for these few
        // pairs would cost more than they do.
        if (!prune_pair<K, true>(run, r, parent[r], child[r], child[r + 1], st.work, plan.logs[pr]))
            return std::numeric_limits<double>::quiet_NaN();
    }
    double logsum = 0.0;
    for (const double x : plan.logs) logsum += x;
    return logsum;
}

template <int K>
double prune_dispatch(Run& run) {
    // Every projection column a tip can ask for, up front: messages then
    // only look them up, on any thread.
    if (run.method == AceMethod::eigen && run.projection)
        for (int c = 0; c <= run.k; ++c) tip_projection(run, c == run.k ? mk_na_integer : c + 1);
    if (run.method == AceMethod::eigen && run.projection && run.st.tables != nullptr)
        run.columns = run.st.tables->run_columns();
    AcePrunePlan* plan = run.st.plan;
    if (plan != nullptr && plan->threads() > 1 && run.method == AceMethod::eigen && run.projection &&
        run.st.tables != nullptr)
        return prune_threads_k<K>(run, *plan);
    return prune_k<K>(run);
}

}  // namespace

double prune(Run& run) {
    // Fixed state counts 2-5 (bench/ace.R, loaded machine: about a quarter less time per evaluation at k = 3, 5).
    switch (run.k) {
    case 2: return prune_dispatch<2>(run);
    case 3: return prune_dispatch<3>(run);
    case 4: return prune_dispatch<4>(run);
    case 5: return prune_dispatch<5>(run);
    default: return prune_dispatch<0>(run);
    }
}

}  // namespace tarnwick::ace

namespace tarnwick::ace {

void ace_build_tip_rows(const AceInputs& in, int k, AceEngineState& state) {
    if (state.tips_built && state.k == k) return;
    const std::size_t n = in.n_tip;
    state.tips_built = false;
    state.k = k;
    state.L.assign((2 * n - 1) * static_cast<std::size_t>(k), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const int s = in.tip_state[i];
        double* row = &state.L[i * k];
        if (s == mk_na_integer) {
            std::fill(row, row + k, 1.0);
        } else if (s >= 1 && s <= k) {
            row[s - 1] = 1.0;
        } else {
            throw std::runtime_error("tip_state values must be 1-based state indices.");
        }
    }
    state.tips_built = true;
}

}  // namespace tarnwick::ace
