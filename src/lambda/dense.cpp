// Dense, spectral and projected lambda log-likelihoods (see dense.h).
#include "core/arma.h"

#include "lambda/dense.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/threads.h"

namespace tarnwick::lambda {

namespace {

const double kLog2Pi = 1.8378770664093453;
const double kNegInf = -std::numeric_limits<double>::infinity();

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The per-lambda part of the spectral likelihood: 1 / e_lambda, the sum of
// log e_lambda and b = 1' C_lambda^-1 1.
struct Spectrum {
    bool ok = false;
    std::vector<double> inv;
    double log_sum = 0;
    double b = 0;
};

void spectrum(double lambda, const arma::vec& evalues, const double* s, Spectrum& out) {
    const std::size_t n = evalues.n_elem;
    out.ok = false;
    out.inv.resize(n);
    out.log_sum = 0;
    out.b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = lambda * evalues[i] + (1.0 - lambda);
        if (!std::isfinite(e) || e <= 0.0) return;
        out.inv[i] = 1.0 / e;
        out.log_sum += std::log(e);
    }
    for (std::size_t i = 0; i < n; ++i) out.b += s[i] * s[i] * out.inv[i];
    out.ok = positive_finite(out.b);
}

// Q = sum (t - mu s)^2 / e_lambda with the GLS mean mu; false when the rate
// Q / n is not finite and positive.
bool residual(const Spectrum& sp, const double* s, const double* t, std::size_t n, double& Q,
              double& sigma2) {
    double st = 0;
    for (std::size_t i = 0; i < n; ++i) st += t[i] * s[i] * sp.inv[i];
    const double mu = st / sp.b;
    Q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = t[i] - mu * s[i];
        Q += f * f * sp.inv[i];
    }
    sigma2 = Q / static_cast<double>(n);
    return positive_finite(sigma2);
}

double single_spectral(double lambda, const arma::vec& evalues, const double* s, const double* t,
                       double log_det_diag) {
    Spectrum sp;
    spectrum(lambda, evalues, s, sp);
    if (!sp.ok) return kNegInf;
    const std::size_t n = evalues.n_elem;
    double Q, sigma2;
    if (!residual(sp, s, t, n, Q, sigma2)) return kNegInf;
    const double log_det = sp.log_sum + log_det_diag;
    if (!std::isfinite(log_det)) return kNegInf;
    const double nd = static_cast<double>(n);
    return -0.5 * Q / sigma2 - (nd / 2.0) * kLog2Pi - 0.5 * (log_det + nd * std::log(sigma2));
}

// y - y[0]: the likelihood does not depend on a shift of the trait.
arma::vec centred(const arma::vec& y) { return y.n_elem ? arma::vec(y - y[0]) : y; }

}  // namespace

double dense_loglik(double lambda, const arma::mat& C, const arma::vec& y) {
    if (C.n_rows != C.n_cols || C.n_rows != y.n_elem) {
        throw std::runtime_error("C must be square and match y length.");
    }
    const arma::uword n = y.n_elem;
    arma::mat C_lambda = C * lambda;
    C_lambda.diag() = C.diag();

    // Only the upper triangle is factorised. A non-finite entry there makes
    // the factor non-finite (-Inf below) whatever LAPACK does with it, and a
    // symmetric copy of that triangle factorises exactly as the matrix does:
    // so neither form reaches Armadillo's printed symmetry warning.
    for (arma::uword j = 0; j < n; ++j) {
        for (arma::uword i = 0; i <= j; ++i) {
            if (!std::isfinite(C_lambda(i, j))) return kNegInf;
        }
    }
    arma::mat U;
    if (!arma::chol(U, arma::symmatu(C_lambda)) || !U.is_finite()) return kNegInf;
    const arma::mat L = U.t();
    const arma::vec ones(n, arma::fill::ones);
    const arma::vec z1 = arma::solve(arma::trimatl(L), ones);
    const arma::vec u = arma::solve(arma::trimatu(U), z1);
    if (!u.is_finite()) return kNegInf;

    // Centred on the first species: Q is then exactly 0 for a constant trait,
    // and large offsets do not swamp the residuals.
    const arma::vec yc = centred(y);
    const double mu = arma::dot(u, yc) / arma::accu(u);
    const arma::vec r = yc - mu;
    const arma::vec z = arma::solve(arma::trimatl(L), r);
    const double Q = arma::dot(z, z);
    const double nd = static_cast<double>(n);
    const double sigma2 = Q / nd;
    if (!positive_finite(sigma2)) return kNegInf;
    const double log_det = 2.0 * arma::accu(arma::log(U.diag()));
    if (!std::isfinite(log_det)) return kNegInf;
    return -0.5 * Q / sigma2 - (nd / 2.0) * kLog2Pi - 0.5 * (log_det + nd * std::log(sigma2));
}

double spectral_loglik(double lambda, const arma::vec& evalues, const arma::mat& evectors,
                       const arma::vec& inv_sqrt_diag, double log_det_diag, const arma::vec& y) {
    const arma::uword n = evalues.n_elem;
    if (evectors.n_rows != n || evectors.n_cols != n || inv_sqrt_diag.n_elem != n ||
        y.n_elem != n) {
        throw std::runtime_error("spectral lambda inputs have incompatible dimensions.");
    }
    // The eigenvalue check comes first, before the O(n^2) projections.
    for (double e : evalues) {
        const double e_lambda = lambda * e + (1.0 - lambda);
        if (!std::isfinite(e_lambda) || e_lambda <= 0.0) return kNegInf;
    }
    const arma::vec s = evectors.t() * inv_sqrt_diag;
    const arma::vec t = evectors.t() * (inv_sqrt_diag % centred(y));
    return single_spectral(lambda, evalues, s.memptr(), t.memptr(), log_det_diag);
}

double projected_loglik(double lambda, const arma::vec& evalues, const arma::vec& proj_ones,
                        const arma::vec& proj_y, double log_det_diag) {
    const arma::uword n = evalues.n_elem;
    if (proj_ones.n_elem != n || proj_y.n_elem != n) {
        throw std::runtime_error("projected spectral lambda inputs have incompatible dimensions.");
    }
    return single_spectral(lambda, evalues, proj_ones.memptr(), proj_y.memptr(), log_det_diag);
}

arma::mat projected_loglik_batch(const arma::vec& lambdas, const arma::vec& evalues,
                                 const arma::vec& proj_ones, const arma::mat& proj_Y,
                                 double log_det_diag, int n_threads) {
    const arma::uword n = evalues.n_elem;
    if (proj_ones.n_elem != n || proj_Y.n_rows != n) {
        throw std::runtime_error(
            "projected spectral lambda batch inputs have incompatible dimensions.");
    }
    const int m = static_cast<int>(lambdas.n_elem);
    const int k = static_cast<int>(proj_Y.n_cols);
    arma::mat out(m, k, arma::fill::zeros);
    const int team = tarnwick::team_size(n_threads, m);
    const double nd = static_cast<double>(n);
    const double* s = proj_ones.memptr();
    // One spectrum buffer per thread, sized before the region.
    std::vector<Spectrum> spectra(static_cast<std::size_t>(team));
    for (Spectrum& sp : spectra) sp.inv.resize(n);

#pragma omp parallel num_threads(team)
    {
        const int id = tarnwick::thread_id();
        const auto rows = tarnwick::row_share(m, tarnwick::team_threads(), id);
        const int begin = static_cast<int>(rows.first), end = static_cast<int>(rows.second);
        Spectrum& sp = spectra[static_cast<std::size_t>(id)];
        for (int i = begin; i < end; ++i) {
            spectrum(lambdas[i], evalues, s, sp);
            if (!sp.ok || !std::isfinite(sp.log_sum + log_det_diag)) {
                for (int j = 0; j < k; ++j) out(i, j) = kNegInf;
                continue;
            }
            for (int j = 0; j < k; ++j) {
                double Q, sigma2;
                if (!residual(sp, s, proj_Y.colptr(j), n, Q, sigma2)) {
                    out(i, j) = kNegInf;
                    continue;
                }
                out(i, j) = -0.5 * Q / sigma2 - (nd / 2.0) * kLog2Pi -
                            0.5 * (nd * std::log(sigma2) + sp.log_sum + log_det_diag);
            }
        }
    }
    return out;
}

}  // namespace tarnwick::lambda
