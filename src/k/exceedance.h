// Counting permutations at least as extreme as the observed K, shared by the
// dense and tree permutation tests, and the split of permutation rows among
// worker threads.
#ifndef TARNWICK_K_EXCEEDANCE_H
#define TARNWICK_K_EXCEEDANCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace kperm {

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

// Rows [first, last) of thread `tid` among `threads` contiguous, equal shares
// of `total` rows; the first total mod threads threads take one row more.
inline std::pair<std::int64_t, std::int64_t> row_share(std::int64_t total, int threads, int tid) {
    const std::int64_t base = total / threads, extra = total % threads;
    const std::int64_t first = tid * base + std::min<std::int64_t>(tid, extra);
    return {first, first + base + (tid < extra ? 1 : 0)};
}

}  // namespace kperm

#endif
