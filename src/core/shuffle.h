// Fisher-Yates shuffle on the host generator, shared by the K permutation
// tests and the D statistic's random null.
#ifndef TARNWICK_CORE_SHUFFLE_H
#define TARNWICK_CORE_SHUFFLE_H

#include <algorithm>
#include <cmath>

#include "core/host.h"

namespace tarnwick {

// The swaps of one shuffle of n positions: for i = n-1 down to 1, j =
// floor(U(0, i+1)) from the host generator, swap(i, j) (n - 1 draws, on the
// calling thread). Applying them to the identity gives the permutation row;
// applying them to tip values gives the permuted values directly.
template <class Swap>
inline void fisher_yates_swaps(int n, Rng& rng, Swap swap) {
    for (int i = n - 1; i >= 1; --i) {
        swap(i, std::min(i, static_cast<int>(std::floor(rng.runif(0.0, i + 1.0)))));
    }
}

// Shuffles row[0..n) in place with the swaps above.
void fisher_yates(int* row, int n, Rng& rng);

}  // namespace tarnwick

namespace kperm {
using tarnwick::fisher_yates;
}

#endif
