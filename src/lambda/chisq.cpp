#include "lambda/chisq.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarnwick {

double na_real() {
    // High word 0x7ff00000, low word 1954: the bit pattern R uses for NA.
    const std::uint64_t bits = (std::uint64_t{0x7ff00000u} << 32) | 1954u;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double chi_square1_upper_tail(double x) {
    if (!std::isfinite(x) || x < 0.0) return na_real();
    return std::erfc(std::sqrt(x / 2.0));
}

}  // namespace tarnwick
