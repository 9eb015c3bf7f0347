// Sample standard deviation of a heterogeneity statistic over crowns.
#include "heterogeneity/spread.h"

#include <cmath>
#include <limits>

#include "core/host.h"

namespace tarnwick::heterogeneity {

// Welford step: d is taken against the old mean and multiplied by the deviation from the new one.
// For x = {1, 3}, m2 goes from 0 to 2 * 1 = 2, so var is 2 and the result is sqrt(2).
double welford_sd(const double* x, std::size_t n) {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    ext_t mean = 0, m2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) return std::numeric_limits<double>::quiet_NaN();
        const ext_t d = x[i] - mean;
        mean += d / static_cast<ext_t>(i + 1);
        m2 += d * (x[i] - mean);
    }
    const ext_t var = m2 / static_cast<ext_t>(n - 1);
    return static_cast<double>(std::sqrt(var > 0 ? var : 0.0L));
}

}  // namespace tarnwick::heterogeneity
