/*
 * Computes Blomberg's K from an upper Cholesky factor R using hand-written triangular solves.
 * make_basis solves R'R u = 1 once, giving u = C^-1 1, S and the expected ratio. k_values uses
 * these for each column's GLS mean and residuals, then makes one transposed solve for e'C^-1 e.
 * permutation_test reruns k_values on permuted copies of X across a thread team. Each thread owns
 * its permuted matrix, scratch and count row, all allocated before the parallel region, and the
 * counts are summed afterwards.
 */
#include "k/dense.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/threads.h"
#include "k/exceedance.h"

namespace tarnwick::k {

namespace {

// B <- op(R)^-1 B for the n x p matrix B, op = R' (transposed) or R, by
// substitution in the operation order of the reference BLAS dtrsm (so the
// results are those of R's default BLAS), with no library call: the
// permutation workers run it inside their parallel region, where a threaded
// BLAS would oversubscribe the cores.
void solve(const Basis& basis, bool transposed, double* B, int p) {
    const std::size_t n = static_cast<std::size_t>(basis.n);
    const double* R = basis.R;
    for (int j = 0; j < p; ++j) {
        double* b = B + static_cast<std::size_t>(j) * n;
        if (transposed) {
            for (std::size_t i = 0; i < n; ++i) {
                // Forward substitution with R': column i of R starts at R + i * n, and its rows
                // 0..i form row i of R'.
                const double* r = R + i * n;  // column i: R(0..i, i)
                double t = b[i];
                for (std::size_t k = 0; k < i; ++k) t -= r[k] * b[k];
                b[i] = t / r[i];
            }
        } else {
            for (std::size_t k = n; k-- > 0;) {
                // Back substitution by columns, skipping a zero entry as the reference dtrsm does.
                if (b[k] == 0.0) continue;
                const double* r = R + k * n;
                b[k] /= r[k];
                const double v = b[k];
                for (std::size_t i = 0; i < k; ++i) b[i] -= v * r[i];
            }
        }
    }
}

}  // namespace

void check_factor(long long x_rows, long long r_rows, long long r_cols) {
    if (r_rows != r_cols || r_rows != x_rows) throw std::runtime_error("X rows must match the square cholC matrix.");
}

void check_permutations(const int* perms, long long nsim, long long ncol, int n) {
    if (ncol != n) throw std::runtime_error("permutations must have one column per species.");
    // Checks all nsim * ncol entries; repeated indices within a row are accepted.
    for (long long k = 0; k < nsim * ncol; ++k) {
        if (perms[k] < 1 || perms[k] > n) throw std::runtime_error("permutations must contain 1-based indices in 1:n.");
    }
}

Basis make_basis(const double* R, int n, double trace_C) {
    Basis b;
    b.n = n;
    b.R = R;
    b.u.assign(static_cast<std::size_t>(n), 1.0);
    solve(b, true, b.u.data(), 1);
    // Solving with R' and then R gives u = C^-1 1, since C = R'R. R = 2I (n = 2, tr C = 8) gives u
    // = (0.25, 0.25), S = 0.5 and expected (8 - 4) / 1 = 4.
    solve(b, false, b.u.data(), 1);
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
        // The GLS mean is x'u / S.
        const double mean = xu / basis.sum_inv;
        double* e = &work[j * n];
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            e[i] = x[i] - mean;
            ss += e[i] * e[i];
        }
        numerator[j] = ss;
    }
    // One transposed solve over all p residual columns gives z with R'z = e, so z'z = e'C^-1 e.
    solve(basis, true, work.data(), p);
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

    const int T = tarnwick::team_size(n_threads, nsim);
    // Everything a worker touches exists before the region.
    std::vector<std::vector<double>> permuted(T, std::vector<double>(n * p)), scratch(T, std::vector<double>(n * p + p));
    std::vector<std::vector<double>> k_sim(T, std::vector<double>(p));
    std::vector<double> counts(static_cast<std::size_t>(T) * p, 0.0);

#pragma omp parallel num_threads(T) if (T > 1)
    {
        const int tid = tarnwick::thread_id();
        // Each thread takes its own half-open range of simulation rows, and writes only those rows
        // of sim_K and its own count row.
        const auto rows = tarnwick::row_share(nsim, tarnwick::team_threads(), tid);
        double* xp = permuted[tid].data();
        double* ks = k_sim[tid].data();
        double* count = counts.data() + static_cast<std::size_t>(tid) * p;  // p may be 0
        for (std::int64_t s = rows.first; s < rows.second; ++s) {
            for (std::size_t i = 0; i < n; ++i) {
                // perms is nsim x n, column-major: row s, column i holds the 1-based row of X that
                // is moved to species i.
                const std::size_t from = static_cast<std::size_t>(perms[s + i * nsim] - 1);
                for (int j = 0; j < p; ++j) xp[i + j * n] = X[from + j * n];
            }
            k_values(basis, xp, p, ks, scratch[tid]);
            for (int j = 0; j < p; ++j) {
                if (sim_K) sim_K[s + static_cast<std::int64_t>(j) * nsim] = ks[j];
                // exceeds counts ties up to rounding, so a permutation that reproduces the
                // observed K counts.
                if (tarnwick::k::exceeds(K[j], ks[j])) count[j] += 1;
            }
        }
    }

    for (int j = 0; j < p; ++j) {
        double total = 0;
        for (int t = 0; t < T; ++t) total += counts[static_cast<std::size_t>(t) * p + j];
        // P is the share of exceedances: 37 out of nsim = 1000 gives 0.037. Counts are summed in
        // thread order.
        P[j] = total / nsim;
    }
}

}  // namespace tarnwick::k
