#include "core/shuffle.h"

#include <utility>

namespace tarnwick {

void fisher_yates(int* row, int n, Rng& rng) {
    fisher_yates_swaps(n, rng, [row](int i, int j) { std::swap(row[i], row[j]); });
}

}  // namespace tarnwick
