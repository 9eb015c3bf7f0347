/*
 * Maps a requested thread count to an OpenMP team size, limited by the runtime maximum and never
 * below one.
 */
#include "boundary/threads.h"

#include <algorithm>
#include <stdexcept>

namespace kperm {

int max_threads() {
#ifdef _OPENMP
    return std::max(1, omp_get_max_threads());
#else
    return 1;
#endif
}

int effective_threads(int n) {
    if (n <= 0) throw std::runtime_error("n_threads must be positive.");
    return std::max(1, std::min(n, max_threads()));
}

}  // namespace kperm
