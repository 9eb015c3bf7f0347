// The spread of a per-crown statistic: its sample standard deviation over
// the crowns, accumulated by Welford's update in extended precision.
#ifndef TARNWICK_HETEROGENEITY_SPREAD_H
#define TARNWICK_HETEROGENEITY_SPREAD_H

#include <cstddef>

namespace tarnwick::heterogeneity {

// Sample standard deviation of x[0..n) (denominator n - 1; a negative
// variance from rounding is clamped to 0); NaN when n < 2 or any value is
// not finite.
double welford_sd(const double* x, std::size_t n);

}  // namespace tarnwick::heterogeneity

#endif
