/*
 * Turns bootstrap replicates of a null statistic and one observed statistic into an add-one Monte
 * Carlo p-value with its standard error, the null mean and the 0.95 type-7 quantile. It also gives
 * lower and upper bounds on the p-value for when some replicates are not finite. Both the summary
 * and the bounds use one pass that counts finite replicates and those at or above the observed
 * value. The summary is defined only when every replicate is finite, while the bounds treat
 * non-finite replicates as unknown.
 */
#include "heterogeneity/bootstrap_summary.h"

#include <cmath>
#include <limits>

#include "core/host.h"
#include "d/contrasts.h"

namespace tarnwick::heterogeneity {

namespace {

struct Counts {
    std::size_t finite = 0;
    std::size_t exceed = 0;  // finite values >= observed
};

Counts count(const double* values, std::size_t n, double observed) {
    Counts c;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) continue;
        ++c.finite;
        if (values[i] >= observed) ++c.exceed;
    }
    return c;
}

}  // namespace

MonteCarloP monte_carlo_p(std::size_t exceed, std::size_t replicates) {
    const double B = static_cast<double>(replicates);
    const double e = static_cast<double>(exceed);
    const double q = e / B;
    // For example, 4 exceedances out of 99 give P = 0.05 and MCSE ≈ sqrt(99 · 0.0404 · 0.9596) /
    // 100 ≈ 0.0196.
    return MonteCarloP{(e + 1) / (B + 1), std::sqrt(B * q * (1 - q)) / (B + 1)};
}

BootstrapSummary hetero_bootstrap_summary(const double* values, std::size_t n, double observed,
                                          bool return_null) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Counts c = count(values, n, observed);
    // valid needs at least two replicates, all finite. nsim_successful reports the finite count
    // either way.
    BootstrapSummary s{nan, nan, nan, nan, static_cast<int>(c.finite), 0, n > 1 && c.finite == n, return_null, {}};
    if (s.valid) s.exceedance_count = static_cast<int>(c.exceed);
    // A non-finite observed value leaves P, MCSE, mean and quantile NaN even when valid, though
    // exceedance_count is still set.
    if (s.valid && std::isfinite(observed)) {
        const MonteCarloP p = monte_carlo_p(c.exceed, n);
        s.P_heterogeneity = p.P;
        s.MCSE_P_heterogeneity = p.MCSE;
        ext_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += values[i];
        s.null_mean = static_cast<double>(sum / static_cast<ext_t>(n));
        std::vector<double> work;
        s.null_upper = type7_quantile(values, n, 0.95, work);
    }
    if (return_null) s.null.assign(values, values + n);
    return s;
}

BootstrapBounds hetero_bootstrap_bounds(const double* values, std::size_t n, double observed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (n < 2 || !std::isfinite(observed)) return BootstrapBounds{false, 0, nan, nan};
    const Counts c = count(values, n, observed);
    const double B = static_cast<double>(n);
    const double e = static_cast<double>(c.exceed);
    const double failed = static_cast<double>(n - c.finite);
    // The lower bound counts failed replicates as not exceeding, and the upper bound counts them
    // as exceeding. For example, n = 99 with 4 exceedances and 5 failures gives 0.05 and 0.10.
    return BootstrapBounds{true, static_cast<int>(c.exceed), (e + 1) / (B + 1), (e + 1 + failed) / (B + 1)};
}

}  // namespace tarnwick::heterogeneity
