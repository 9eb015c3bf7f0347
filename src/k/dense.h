// Blomberg's K from the upper Cholesky factor R of the phylogenetic
// covariance C = R'R (the dense counterpart of the tree kernel), and its
// permutation test over caller-supplied rows.
//
// K = (e'e / e'C^-1 e) / ((tr C - n / 1'C^-1 1) / (n - 1)), with e the trait
// minus its GLS mean; e'C^-1 e = z'z where R'z = e. Only the upper triangle
// of R is read. Matrices are column-major; permutation entries are 1-based
// row numbers of X (row s, column j: the row placed at species j).
#ifndef TARNWICK_K_DENSE_H
#define TARNWICK_K_DENSE_H

#include <vector>

namespace tarnwick::k {

// Quantities shared by every trait and permutation of one factor.
struct Basis {
    int n = 0;
    const double* R = nullptr;  // n x n, upper triangle used
    std::vector<double> u;      // C^-1 1
    double sum_inv = 0;         // S = 1'C^-1 1
    double expected = 0;        // (trace_C - n / S) / (n - 1)
};

// "X rows must match the square cholC matrix."
void check_factor(long long x_rows, long long r_rows, long long r_cols);

// One column per species and every entry in 1..n; rows may repeat indices.
void check_permutations(const int* permutations, long long nsim, long long ncol, int n);

Basis make_basis(const double* R, int n, double trace_C);

// K of the p columns of the n x p matrix X into K[0..p); `work` is scratch
// (grown to n * p + p doubles when smaller).
void k_values(const Basis& basis, const double* X, int p, double* K, std::vector<double>& work);

// Observed K and P (exceedances / nsim) of every trait; sim_K (nsim x p,
// column-major) is filled when not null. The rows are shared by a team of
// tarnwick::team_size(n_threads, nsim) threads.
void permutation_test(const Basis& basis, const double* X, int p, const int* permutations, int nsim,
                      int n_threads, double* K, double* P, double* sim_K);

}  // namespace tarnwick::k

#endif
