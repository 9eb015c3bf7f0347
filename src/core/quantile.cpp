#include "core/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

double type7_quantile(const double* x, std::size_t n, double q, std::vector<double>& work) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // NaN after every number: a strict weak order, so the selection below
    // stays well defined whatever the values.
    const auto less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    work.assign(x, x + n);
    const double h = static_cast<double>(n - 1) * q + 1.0;
    if (!(h > 1.0)) return *std::min_element(work.begin(), work.end(), less);
    const double lo_index = std::floor(h);
    const std::size_t i = static_cast<std::size_t>(lo_index);  // 1-based order statistic
    if (i >= n) return *std::max_element(work.begin(), work.end(), less);
    // Only the i-th and (i+1)-th order statistics are needed.
    std::nth_element(work.begin(), work.begin() + (i - 1), work.end(), less);
    const double lo = work[i - 1];
    const double g = h - lo_index;
    if (g == 0.0) return lo;
    const double hi = *std::min_element(work.begin() + i, work.end(), less);
    if (hi == lo) return lo;
    return (1.0 - g) * lo + g * hi;
}

double type7_quantile_sorted(const double* sorted, std::size_t n, double p) {
    const double h = p * static_cast<double>(n - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(h));
    const std::size_t next = std::min<std::size_t>(n - 1, i + 1);
    return sorted[i] + (sorted[next] - sorted[i]) * (h - static_cast<double>(i));
}

}  // namespace tarnwick
