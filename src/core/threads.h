// The one thread policy. Every OpenMP region takes its team size from
// `tarnwick::team_size` (named in its `num_threads` clause): the requested
// count capped at the runtime's maximum and at the number of independent
// work items, at least 1; a request of 0 or less means the calling thread
// alone. Routines that give 0 another meaning (the ACE workspace's
// "automatic" count) resolve it before asking. Nothing here changes the
// runtime's default, and nothing calls BLAS from inside a region.
#ifndef TARNWICK_CORE_THREADS_H
#define TARNWICK_CORE_THREADS_H

#include <algorithm>
#include <cstdint>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarnwick {

// The OpenMP runtime's maximum team size (1 without OpenMP).
int max_threads();

// Team size for a region over `work` independent items.
int team_size(int requested, std::int64_t work);

// Rows [first, last) of thread `tid` among `threads` contiguous, equal shares
// of `total` rows; the first total mod threads threads take one row more.
inline std::pair<std::int64_t, std::int64_t> row_share(std::int64_t total, int threads, int tid) {
    const std::int64_t base = total / threads, extra = total % threads;
    const std::int64_t first = tid * base + std::min<std::int64_t>(tid, extra);
    return {first, first + base + (tid < extra ? 1 : 0)};
}

// This thread's number and the team's size inside a region (0 and 1 outside
// one, or without OpenMP).
inline int thread_id() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}
inline int team_threads() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

// True inside an active parallel region.
inline bool in_parallel_region() {
#ifdef _OPENMP
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

}  // namespace tarnwick

#endif
