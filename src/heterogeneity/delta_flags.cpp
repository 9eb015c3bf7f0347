/*
 * Computes the among-clade spread of delta, the sample standard deviation of log estimates, in one
 * pass with Welford's update.
 */
#include "heterogeneity/delta_flags.h"

#include <cmath>
#include <limits>

#include "core/host.h"

namespace tarnwick::heterogeneity {

double delta_between(const double* x, std::size_t m) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (m == 0) return nan;
    for (std::size_t i = 0; i < m; ++i) {
        // NaN fails x > 0, so it is rejected along with zero, negative and infinite values.
        if (!(x[i] > 0) || std::isinf(x[i])) return nan;
    }
    if (m < 2) return nan;
    ext_t mean = 0, sum_sq = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const ext_t y = std::log(x[i]);
        const ext_t previous = mean;
        mean += (y - previous) / static_cast<ext_t>(i + 1);
        sum_sq += (y - previous) * (y - mean);
    }
    const ext_t variance = sum_sq / static_cast<ext_t>(m - 1);
    // Rounding can leave a slightly negative variance, so it is clamped to 0 before the square
    // root.
    return static_cast<double>(std::sqrt(variance > 0 ? variance : ext_t(0)));
}

}  // namespace tarnwick::heterogeneity
