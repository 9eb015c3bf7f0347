/*
 * Estimates effective sample sizes in two ways. single_chain_ess works on one raw array: it adds
 * pairs of direct lag correlations until a pair stops being positive. multi_chain_ess centres each
 * column and gets the column-averaged biased autocovariance from zero-padded FFTs in
 * mean_autocovariance. It mixes that with the spread of the chain means, truncates and smooths the
 * lag correlations with Geyer's sequences, then divides the total draw count by the resulting
 * integrated time. Degenerate input returns n in the single-chain case and NaN in the multi-chain
 * case.
 */
#include "core/arma.h"

#include "delta/ess.h"

#include "delta/chain_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tarnwick::delta {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Power spectra |FFT|^2 of the centred columns, summed over the columns.
// The zero padding to M >= 2n keeps the circular wrap-around out of the
// first n lags, and the sum over columns commutes with the inverse
// transform, so one inverse FFT gives the summed autocovariances. Two real
// columns share one complex transform Z = FFT(x + iy), since
// |X(k)|^2 + |Y(k)|^2 = (|Z(k)|^2 + |Z(M-k)|^2) / 2.
arma::vec summed_power_spectrum(const arma::mat& centred, arma::uword padded) {
    const arma::uword m = centred.n_cols;
    // Columns are packed two per complex transform; a leftover odd column is handled after the
    // loop.
    const arma::uword pairs = m / 2;
    arma::vec power(padded, arma::fill::zeros);
    if (pairs > 0) {
        arma::cx_mat packed(centred.n_rows, pairs);
        for (arma::uword p = 0; p < pairs; ++p)
            packed.col(p) = arma::cx_vec(centred.col(2 * p), centred.col(2 * p + 1));
        const arma::cx_mat f = arma::fft(packed, padded);
        for (arma::uword p = 0; p < pairs; ++p) {
            const std::complex<double>* z = f.colptr(p);
            power[0] += std::norm(z[0]);
            for (arma::uword k = 1; k < padded; ++k)
                power[k] += 0.5 * (std::norm(z[k]) + std::norm(z[padded - k]));
        }
    }
    if (m % 2 == 1) {
        const arma::cx_vec f = arma::fft(centred.col(m - 1), padded);
        for (arma::uword k = 0; k < padded; ++k) power[k] += std::norm(f[k]);
    }
    return power;
}

}  // namespace

double single_chain_ess(const double* x, std::size_t n) {
    const double nd = static_cast<double>(n);
    // A chain of 0 or 1 draws returns its own length.
    if (n < 2) return nd;
    const double mean = guarded_mean(x, n);
    std::vector<double> r(n);
    for (std::size_t t = 0; t < n; ++t) r[t] = x[t] - mean;
    double c = 0.0;
    for (double v : r) c += v * v;
    // A constant or non-finite chain returns n rather than dividing by a zero variance.
    if (!std::isfinite(c) || c <= 0.0) return nd;

    auto rho = [&](std::size_t lag) {
        double s = 0.0;
        for (std::size_t t = 0; t + lag < n; ++t) s += r[t] * r[t + lag];
        return s / c;
    };
    // Lags are grouped in pairs (1, 2), (3, 4) and so on, up to min(n - 1, 1000). The last group
    // holds one lag when max_lag is odd.
    const std::size_t max_lag = std::min<std::size_t>(n - 1, 1000);
    double tau = 1.0;
    for (std::size_t lag = 1; lag <= max_lag; lag += 2) {
        double g = rho(lag);
        if (lag + 1 <= max_lag) g += rho(lag + 1);
        // Truncates at the first pair whose sum is not positive or not finite.
        if (!std::isfinite(g) || g <= 0.0) break;
        tau += 2.0 * g;
    }
    // The result is clamped to [1, n]. For example, n = 1000 and tau = 5 give 200.
    double e = nd / std::max(1.0, tau);
    if (!std::isfinite(tau) || e >= nd) e = nd;
    return std::max(1.0, e);
}

arma::vec mean_autocovariance(const arma::mat& z, arma::uword batch_limit) {
    const arma::uword n = z.n_rows;
    const arma::uword m = z.n_cols;
    arma::uword padded = 1;
    while (padded < 2 * n) padded *= 2;

    arma::mat centred = z;
    const arma::vec means = column_means(z);
    for (arma::uword j = 0; j < m; ++j) centred.col(j) -= means[j];

    arma::vec power;
    // All columns go through one transform while padded × columns stays within batch_limit;
    // otherwise they go two at a time and the spectra are added.
    if (static_cast<double>(padded) * static_cast<double>(m) <= static_cast<double>(batch_limit)) {
        power = summed_power_spectrum(centred, padded);
    } else {
        power.zeros(padded);
        for (arma::uword j = 0; j < m; j += 2)
            power += summed_power_spectrum(centred.cols(j, std::min(j + 1, m - 1)), padded);
    }
    const arma::vec lags = arma::real(arma::ifft(arma::conv_to<arma::cx_vec>::from(power)));
    // Dividing by n gives each column's biased autocovariance, and dividing by m averages them.
    return lags.head(n) / static_cast<double>(n) / static_cast<double>(m);
}

double multi_chain_ess(const arma::mat& z) {
    const arma::uword n = z.n_rows;
    const arma::uword m = z.n_cols;
    // Needs at least three rows and usable values.
    if (n <= 2 || !is_usable(z)) return nan_value;
    const double nd = static_cast<double>(n);
    const double total = nd * static_cast<double>(m);

    const arma::vec a = mean_autocovariance(z);
    double var_plus = a[0];
    // a[0] equals W(n - 1)/n, where W is the mean unbiased chain variance, so adding the variance
    // of chain means gives the pooled variance estimate var+.
    if (m > 1) var_plus += arma::var(column_means(z));
    if (!std::isfinite(var_plus) || var_plus <= 0.0) return nan_value;

    const double mean_var = a[0] * nd / (nd - 1.0);
    // rho_t = 1 - (W - a_t) / var+.
    auto rho_at = [&](arma::uword t) { return 1.0 - (mean_var - a[t]) / var_plus; };
    std::vector<double> rho(n, 0.0);
    rho[0] = 1.0;
    rho[1] = rho_at(1);

    double tau;
    // Below 6 rows the integrated time is fixed at 2.
    if (n < 6) {
        tau = 2.0;
    } else {
        // Initial positive sequence over pairs of lags (t, t + 1).
        const arma::uword last = (n & ~arma::uword(1)) - 4;
        arma::uword t = 0;
        double rho_even = 1.0;
        double pair = rho[0] + rho[1];
        while (std::isfinite(pair) && pair > 0.0) {
            t += 2;
            rho_even = rho_at(t);
            const double rho_odd = rho_at(t + 1);
            pair = rho_even + rho_odd;
            // A negative pair is not stored, so its entries stay 0 and drop out of the sum.
            if (pair >= 0.0) {
                rho[t] = rho_even;
                rho[t + 1] = rho_odd;
            }
            if (t >= last) break;
        }
        const arma::uword max_t = t;
        // The even lag where the loop stopped is kept when it is positive, even if its pair sum
        // was not.
        if (rho_even > 0.0) rho[max_t] = rho_even;

        // Initial monotone sequence.
        if (max_t >= 4) {
            // Each pair is capped at the previous pair's sum, split equally, so pair sums never
            // increase.
            for (arma::uword s = 2; s + 2 <= max_t; s += 2) {
                const double previous = rho[s - 2] + rho[s - 1];
                if (rho[s] + rho[s + 1] > previous) {
                    rho[s] = previous * 0.5;
                    rho[s + 1] = rho[s];
                }
            }
        }
        if (max_t == 0) {
            tau = 3.0 * rho[0] - 1.0;
        } else {
            double sum = 0.0;
            for (arma::uword s = 0; s < max_t; ++s) sum += rho[s];
            // tau = -1 + 2 × sum of rho_s for s < max_t, plus rho_{max_t}.
            tau = rho[max_t] + (2.0 * sum - 1.0);
        }
    }
    // The floor on tau caps ESS at total × log10(total). For example, 1000 draws are capped at
    // 3000.
    return total / std::max(tau, 1.0 / std::log10(total));
}

}  // namespace tarnwick::delta
