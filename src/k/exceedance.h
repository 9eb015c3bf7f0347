// Counting permutations at least as extreme as the observed K, shared by the
// dense and tree permutation tests.
#ifndef TARNWICK_K_EXCEEDANCE_H
#define TARNWICK_K_EXCEEDANCE_H

#include <algorithm>
#include <cmath>

namespace tarnwick::k {

// K_sim counts when it is >= K_obs, or when both are finite and K_obs exceeds
// it by at most eight machine epsilons (2^-49) relative to max(1, |K_obs|,
// |K_sim|), so that a permutation equal to the observed one up to rounding
// counts. NaN on either side never counts; +Inf against +Inf does.
inline bool exceeds(double k_obs, double k_sim) {
    if (k_sim >= k_obs) return true;
    if (!std::isfinite(k_obs) || !std::isfinite(k_sim)) return false;
    const double scale = std::max({1.0, std::fabs(k_obs), std::fabs(k_sim)});
    return k_obs - k_sim <= 0x1p-49 * scale;
}

}  // namespace tarnwick::k

#endif
