// R's NA_real_ without R headers, so that kernels can store it directly.
#ifndef TARNWICK_CORE_NA_H
#define TARNWICK_CORE_NA_H

#include <cstdint>
#include <cstring>

namespace tarnwick {

// A NaN with high word 0x7ff00000 and low word 1954: the bit pattern R uses
// for NA.
inline double na_real() {
    const std::uint64_t bits = (std::uint64_t{0x7ff00000u} << 32) | 1954u;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace tarnwick

#endif
