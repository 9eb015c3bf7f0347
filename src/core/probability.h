// Rounding tolerance of probability checks on a row of k probabilities:
// min(8 k eps, 1e-12) with eps = 2^-52 (rows summing to one, entries in
// [0, 1] up to this much).
#ifndef TARNWICK_CORE_PROBABILITY_H
#define TARNWICK_CORE_PROBABILITY_H

namespace tarnwick {

inline double probability_tolerance(double k) {
    const double t = 8.0 * k * 0x1p-52;
    return t < 1e-12 ? t : 1e-12;
}

}  // namespace tarnwick

#endif
