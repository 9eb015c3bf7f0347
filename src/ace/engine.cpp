// Mk pruning engine: choice of the transition method, the pruning pass, the
// marginal pass and the output check with its stable rerun. Node numbers
// are 1-based (R's); rows of L and of the ancestral output are 0-based.
#include "ace/engine.h"

#include "core/probability.h"
#include "core/threads.h"

#include <RcppArmadillo.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^26: the largest condition estimate of the eigenvectors that is trusted,
// and its reciprocal for the stiffness test.
constexpr double kConditionLimit = 67108864.0;
constexpr double kStiffness = 1.0 / 67108864.0;

// Everything one run needs besides the state.
struct Run {
    const AceInputs& in;
    AceEngineState& st;
    int k;
    long long n;
    AceMethod method;
    MkMatrix Q;
    double q = 0.0;  // the common rate on the equal-rates path
    bool projection = false;
    const cplx* const* columns = nullptr;  // the factor source's per-eigenvalue vectors
};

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

// Full transition matrix of one edge on the run's path (marginal pass).
void edge_transition(const Run& run, double t, MkMatrix& P) {
    switch (run.method) {
    case AceMethod::eigen: mk_eigen_transition(run.st.eigen, t, P); break;
    case AceMethod::equal_rates: mk_er_transition(run.k, run.q, t, P); break;
    case AceMethod::stable: mk_stable_transition(run.Q, t, P); break;
    }
}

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

// Real copies of V and V^-1 when both are real, under round-to-nearest (the
// signed-zero argument above needs it).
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

// Working storage keeps its size from run to run (a fit makes thousands of
// runs); only the projection flags start every run cleared.
void size_work(AceEngineState& st, int k) {
    const std::size_t n = static_cast<std::size_t>(k);
    st.work.size(k);
    if (st.cm.size() != n) st.cm.assign(n, cplx(0.0, 0.0));
    if (st.projection.size() != n * (n + 1)) st.projection.assign(n * (n + 1), cplx(0.0, 0.0));
    st.projection_done.assign(n + 1, false);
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

double prune(Run& run) {
    switch (run.k) {
    case 2: return prune_dispatch<2>(run);
    case 3: return prune_dispatch<3>(run);
    case 4: return prune_dispatch<4>(run);
    case 5: return prune_dispatch<5>(run);
    default: return prune_dispatch<0>(run);
    }
}

// Marginal pass over A ((n - 1) x k, row i for node n + 1 + i).
bool marginal_pass(const Run& run, std::vector<double>& A) {
    const int k = run.k;
    const long long n = run.n;
    const MkIndexView& edge = run.in.edge;
    const bool er_pattern = mk_is_er_pattern(run.in.rate_index);
    const std::size_t pairs = static_cast<std::size_t>(edge.nrow) / 2;
    std::vector<std::uint32_t> done(static_cast<std::size_t>(n - 1), 0);
    auto row = [&](long long node) { return &A[static_cast<std::size_t>(node - n - 1) * k]; };
    auto owed = [&](long long node) -> std::uint32_t& { return done[static_cast<std::size_t>(node - n - 1)]; };
    MkMatrix P;
    std::uint32_t step = 0;
    for (std::size_t pr = pairs; pr-- > 0; ++step) {
        const std::size_t r = 2 * pr;
        const long long p = edge(r, 0);
        catch_up_normalise(row(p), k, owed(p), step);
        for (std::size_t e = r; e < r + 2; ++e) {
            const long long c = edge(e, 1);
            if (c <= n) continue;
            catch_up_normalise(row(c), k, owed(c), step);
            edge_transition(run, run.in.edge_length[e], P);
            if (!marginal_child_update(row(p), row(c), P, er_pattern)) return false;
        }
    }
    for (long long x = n + 1; x <= 2 * n - 1; ++x)
        catch_up_normalise(row(x), k, owed(x), static_cast<std::uint32_t>(pairs));
    return true;
}

enum class Check { valid, invalid };

// Output check: repairs rows that are off by rounding, reports the first row
// that is off by more.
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

}  // namespace

void AceMessageWork::size(int k) {
    const std::size_t n = static_cast<std::size_t>(k);
    for (auto* v : {&cu, &cw, &ce})
        if (v->size() != n) v->assign(n, cplx(0.0, 0.0));
    for (auto* v : {&m1, &m2, &prod, &ure, &wre})
        if (v->size() != n) v->assign(n, 0.0);
}

bool ace_build_prune_plan(const AceInputs& in, int threads, AcePrunePlan& plan) {
    plan = AcePrunePlan();
    const long long n = static_cast<long long>(in.n_tip);
    const std::size_t rows = static_cast<std::size_t>(in.edge.nrow);
    if (threads < 2 || n < 3 || in.edge.ncol != 2 || static_cast<long long>(rows) != 2 * (n - 1)) return false;
    const std::size_t pairs = rows / 2;
    const int* parent = in.edge.data;
    const int* child = parent + rows;
    // pair_of[node - 1]: the pair whose parent is the node; seen: the node
    // has been a child already.
    std::vector<long long> pair_of(static_cast<std::size_t>(2 * n - 1), -1);
    std::vector<unsigned char> seen(static_cast<std::size_t>(2 * n - 1), 0);
    std::vector<std::uint32_t> size(pairs, 1);  // pairs in the subtree
    for (std::size_t pr = 0; pr < pairs; ++pr) {
        const long long p = parent[2 * pr];
        if (parent[2 * pr + 1] != p || !(p > n && p <= 2 * n - 1) || pair_of[p - 1] != -1) return false;
        for (std::size_t c = 2 * pr; c < 2 * pr + 2; ++c) {
            const long long x = child[c];
            if (!(x >= 1 && x <= 2 * n - 1) || seen[x - 1]) return false;
            seen[x - 1] = 1;
            if (x > n) {
                if (pair_of[x - 1] < 0) return false;  // its pair must come first
                size[pr] += size[static_cast<std::size_t>(pair_of[x - 1])];
            }
        }
        pair_of[p - 1] = static_cast<long long>(pr);
    }
    if (size[pairs - 1] != pairs) return false;  // one tree, rooted at the last pair

    // Split the largest subtree until every piece is small enough to balance
    // the threads; the pairs split off stay with the calling thread.
    const std::uint32_t piece = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(pairs / (32 * static_cast<std::size_t>(threads))));
    std::vector<std::uint32_t> pieces, open{static_cast<std::uint32_t>(pairs - 1)};
    while (!open.empty()) {
        const std::uint32_t pr = open.back();
        open.pop_back();
        if (size[pr] <= piece) {
            pieces.push_back(pr);
            continue;
        }
        for (std::size_t c = 2 * pr; c < 2 * static_cast<std::size_t>(pr) + 2; ++c)
            if (child[c] > n) open.push_back(static_cast<std::uint32_t>(pair_of[child[c] - 1]));
    }
    // Largest pieces first; each piece's pairs in edge order.
    std::sort(pieces.begin(), pieces.end(), [&](std::uint32_t a, std::uint32_t b) {
        return size[a] != size[b] ? size[a] > size[b] : a < b;
    });
    std::vector<std::uint32_t> piece_of(pairs, 0);  // 0: top, q + 1: piece q
    for (std::size_t q = 0; q < pieces.size(); ++q) piece_of[pieces[q]] = static_cast<std::uint32_t>(q + 1);
    // Pieces flow from each root down to its pairs (parents come after
    // their children, so walk the pairs backwards).
    for (std::size_t pr = pairs; pr-- > 0;) {
        if (piece_of[pr] == 0) continue;
        for (std::size_t c = 2 * pr; c < 2 * pr + 2; ++c)
            if (child[c] > n) piece_of[static_cast<std::size_t>(pair_of[child[c] - 1])] = piece_of[pr];
    }
    plan.pieces.assign(pieces.size(), {});
    for (std::size_t pr = 0; pr < pairs; ++pr) {
        if (piece_of[pr] == 0)
            plan.top.push_back(static_cast<std::uint32_t>(pr));
        else
            plan.pieces[piece_of[pr] - 1].push_back(static_cast<std::uint32_t>(pr));
    }
    plan.team = threads;
    plan.logs.assign(pairs, 0.0);
    plan.work.resize(threads);
    plan.failed.assign(threads, 0);
    return true;
}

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

double ace_engine_run(const AceInputs& in, const double* par, std::size_t n_par,
                      std::vector<double>* out, const AceRunOptions& options,
                      AceEngineState& state) {
    const long long n = static_cast<long long>(in.n_tip);
    if (in.edge.ncol != 2 || static_cast<long long>(in.edge.nrow) != 2 * (n - 1))
        throw std::runtime_error("edge must be a postorder binary-tree edge matrix.");
    if (static_cast<long long>(in.n_edge_length) != 2 * (n - 1))
        throw std::runtime_error("edge_length must have one value per edge.");
    if (in.rate_index.ncol != in.rate_index.nrow) throw std::runtime_error("rate_index must be square.");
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
    const double deviance = -2.0 * logsum;
    if (out == nullptr) return deviance;

    // Internal rows of L, copied: L itself stays the conditional likelihoods.
    const std::size_t first = static_cast<std::size_t>(n) * k;
    out->assign(state.L.begin() + first, state.L.end());
    if (!options.conditional_only && !marginal_pass(run, *out)) return kInf;

    if (check_output(*out, k, state) == Check::valid) return deviance;
    if (run.method != AceMethod::eigen) return kInf;
    AceRunOptions rerun = options;
    rerun.force_stable = true;
    return ace_engine_run(in, par, n_par, out, rerun, state);
}

void catch_up_normalise(double* row, int k, std::uint32_t& done, std::uint32_t target) {
    if (target <= done) {
        done = target;
        return;
    }
    std::uint32_t owed = target - done;
    done = target;
    std::vector<double> a1(row, row + k);
    std::vector<double> a2;
    auto equal = [&](const std::vector<double>& b) { return std::equal(row, row + k, b.begin()); };
    for (;;) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += row[j];
        if (s == 0.0 || s == 1.0) return;
        a1.assign(row, row + k);
        for (int j = 0; j < k; ++j) row[j] /= s;
        --owed;
        if (equal(a1)) return;
        if (!a2.empty() && equal(a2)) {
            if (owed % 2 == 1) std::copy(a1.begin(), a1.end(), row);
            return;
        }
        a2 = a1;
        if (owed == 0) return;
    }
}

bool marginal_child_update(const double* a, double* b, const MkMatrix& P, bool er_pattern) {
    const int k = P.k;
    const arma::mat p(const_cast<double*>(P.a.data()), k, k, false, true);
    arma::vec child(b, k, false, true);
    arma::vec m = er_pattern ? arma::vec((child.t() * p).t()) : arma::vec(p * child);
    arma::vec h(k);
    const bool any_zero = arma::any(m == 0.0);
    if (any_zero && er_pattern) return false;
    for (int j = 0; j < k; ++j) {
        if (m[j] != 0.0) {
            h[j] = a[j] / m[j];
        } else if (a[j] == 0.0) {
            h[j] = 0.0;
        } else {
            return false;
        }
    }
    const arma::vec up = (h.t() * p).t();
    for (int j = 0; j < k; ++j) b[j] *= up[j];
    return true;
}

}  // namespace tarnwick
