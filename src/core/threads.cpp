/*
 * Clamps a requested thread count to at least 1 and at most the smaller of the runtime maximum and
 * the work count; for example, request 8, maximum 4 and work 3 give 3.
 */
#include "core/threads.h"

#include <limits>
#include <stdexcept>

namespace tarnwick {

int max_threads() {
#ifdef _OPENMP
    return std::max(1, omp_get_max_threads());
#else
    return 1;
#endif
}

int team_size(int requested, std::int64_t work) {
    const std::int64_t cap = std::min<std::int64_t>(std::max(1, max_threads()), std::max<std::int64_t>(1, work));
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(requested, cap)));
}

}  // namespace tarnwick
