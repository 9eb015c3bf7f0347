// Thread counts for the OpenMP loops. One helper maps a thread-count
// argument to a team size; every parallel region names its team size
// explicitly (`num_threads`), and nothing here changes the runtime's default.
#ifndef TARNWICK_BOUNDARY_THREADS_H
#define TARNWICK_BOUNDARY_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kperm {

// The OpenMP runtime's maximum team size (1 without OpenMP).
int max_threads();

// n capped at max_threads() and at least 1; n <= 0 throws
// "n_threads must be positive."
int effective_threads(int n);

}  // namespace kperm

#endif
