/*
 * Gives the chi-square(1) upper-tail probability, or NA for invalid input.
 */
#include "lambda/chisq.h"

#include <cmath>

#include "core/na.h"

namespace tarnwick::lambda {

double chi_square1_upper_tail(double x) {
    if (!std::isfinite(x) || x < 0.0) return na_real();
    // For example, x = 3.84 gives erfc(1.386), about 0.05.
    return std::erfc(std::sqrt(x / 2.0));
}

}  // namespace tarnwick::lambda
