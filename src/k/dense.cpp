#define USE_FC_LEN_T
#include "k/dense.h"

#include <Rconfig.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "k/exceedance.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kdense {

namespace {

// B <- op(R)^-1 B for the n x p matrix B, op = R' (trans 'T') or R ('N').
void solve(const Basis& basis, const char* trans, double* B, int p) {
    if (basis.n == 0 || p == 0) return;
    const double one = 1.0;
    F77_CALL(dtrsm)("L", "U", trans, "N", &basis.n, &p, &one, basis.R, &basis.n, B, &basis.n
                    FCONE FCONE FCONE FCONE);
}

}  // namespace

void check_factor(long long x_rows, long long r_rows, long long r_cols) {
    if (r_rows != r_cols || r_rows != x_rows) throw std::runtime_error("X rows must match the square cholC matrix.");
}

void check_permutations(const int* perms, long long nsim, long long ncol, int n) {
    if (ncol != n) throw std::runtime_error("permutations must have one column per species.");
    for (long long k = 0; k < nsim * ncol; ++k) {
        if (perms[k] < 1 || perms[k] > n) throw std::runtime_error("permutations must contain 1-based indices in 1:n.");
    }
}

Basis make_basis(const double* R, int n, double trace_C) {
    Basis b;
    b.n = n;
    b.R = R;
    b.u.assign(static_cast<std::size_t>(n), 1.0);
    solve(b, "T", b.u.data(), 1);
    solve(b, "N", b.u.data(), 1);
    for (double v : b.u) b.sum_inv += v;
    b.expected = (trace_C - n / b.sum_inv) / (n - 1);
    return b;
}

void k_values(const Basis& basis, const double* X, int p, double* K, std::vector<double>& work) {
    const std::size_t n = static_cast<std::size_t>(basis.n);
    work.resize(n * p + p);  // residuals, then the numerators
    double* numerator = work.data() + n * p;  // no element access: p may be 0
    for (int j = 0; j < p; ++j) {
        const double* x = X + j * n;
        double xu = 0;
        for (std::size_t i = 0; i < n; ++i) xu += x[i] * basis.u[i];
        const double mean = xu / basis.sum_inv;
        double* e = &work[j * n];
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            e[i] = x[i] - mean;
            ss += e[i] * e[i];
        }
        numerator[j] = ss;
    }
    solve(basis, "T", work.data(), p);
    for (int j = 0; j < p; ++j) {
        const double* z = &work[j * n];
        double zz = 0;
        for (std::size_t i = 0; i < n; ++i) zz += z[i] * z[i];
        K[j] = numerator[j] / zz / basis.expected;
    }
}

void permutation_test(const Basis& basis, const double* X, int p, const int* perms, int nsim, int n_threads,
                      double* K, double* P, double* sim_K) {
    const std::size_t n = static_cast<std::size_t>(basis.n);
    std::vector<double> work;
    k_values(basis, X, p, K, work);

    const int T = n_threads < 2 ? 1 : n_threads;
    // Everything a worker touches exists before the region.
    std::vector<std::vector<double>> permuted(T, std::vector<double>(n * p)), scratch(T, std::vector<double>(n * p + p));
    std::vector<std::vector<double>> k_sim(T, std::vector<double>(p));
    std::vector<double> counts(static_cast<std::size_t>(T) * p, 0.0);

#pragma omp parallel num_threads(T) if (T > 1)
    {
#ifdef _OPENMP
        const int tid = omp_get_thread_num(), team = omp_get_num_threads();
#else
        const int tid = 0, team = 1;
#endif
        const auto rows = kperm::row_share(nsim, team, tid);
        double* xp = permuted[tid].data();
        double* ks = k_sim[tid].data();
        double* count = counts.data() + static_cast<std::size_t>(tid) * p;  // p may be 0
        for (std::int64_t s = rows.first; s < rows.second; ++s) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t from = static_cast<std::size_t>(perms[s + i * nsim] - 1);
                for (int j = 0; j < p; ++j) xp[i + j * n] = X[from + j * n];
            }
            k_values(basis, xp, p, ks, scratch[tid]);
            for (int j = 0; j < p; ++j) {
                if (sim_K) sim_K[s + static_cast<std::int64_t>(j) * nsim] = ks[j];
                if (kperm::exceeds(K[j], ks[j])) count[j] += 1;
            }
        }
    }

    for (int j = 0; j < p; ++j) {
        double total = 0;
        for (int t = 0; t < T; ++t) total += counts[static_cast<std::size_t>(t) * p + j];
        P[j] = total / nsim;
    }
}

}  // namespace kdense
